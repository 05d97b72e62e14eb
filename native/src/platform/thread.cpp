/*
 * Starts work on new threads: spawn_detached detaches a std::thread at once and reports start
 * failures as false, while run_on_thread_with_stack passes a heap copy of the body to trampoline
 * through pthread_create and blocks until that thread ends.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

namespace platform {

bool spawn_detached(std::function<void()> body) noexcept {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {
void* trampoline(void* arg) {
    // The new thread owns the heap copy from here, so it is freed once the body returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    auto* fn = new (std::nothrow) std::function<void()>(std::move(body));
    if (!fn) {
        pthread_attr_destroy(&attr);
        return false;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, trampoline, fn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create failed, so no thread took the copy and it is freed here.
        delete fn;
        return false;
    }
    pthread_join(tid, nullptr);
    return true;
}

}  // namespace platform
