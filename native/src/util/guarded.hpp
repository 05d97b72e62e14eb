// A value and the mutex that guards it. When an exception leaves a critical
// section the state is marked, as a hint to later users that the value may
// be half-updated; each user decides whether to go on.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace util {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        explicit Lock(Guarded& g) : g_(g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) g_.marked_ = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool marked() const { return g_.marked_; }
        void clear_mark() { g_.marked_ = false; }
        T& operator*() { return g_.value_; }
        T* operator->() { return &g_.value_; }

    private:
        Guarded& g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    template <class... A>
    explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

    Lock lock() { return Lock(*this); }

private:
    std::mutex mutex_;
    T value_{};
    bool marked_ = false;
};

}  // namespace util
