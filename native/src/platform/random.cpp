/*
 * Fills a buffer from getrandom, calling it again until every byte is written, since one call may
 * return fewer bytes than asked.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {

util::Result<void> os_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // An interrupted call is simply tried again.
            if (errno == EINTR) continue;
            return util::Error(std::string("random source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform
