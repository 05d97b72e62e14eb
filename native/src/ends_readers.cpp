// The ends cache's plain byte readers, apart from the cache itself so that
// code reading through them (the converter's start) links without the server.
#include <algorithm>
#include <cstring>

#include "ends.hpp"

namespace ends {

util::Result<std::size_t> MemoryReader::read(std::span<char> out) {
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

util::Result<std::size_t> HeadThenReader::read(std::span<char> out) {
    if (out.empty()) return std::size_t{0};
    if (!head_done_) {
        auto n = head_.read(out);
        if (!n.ok() || *n > 0) return n;
        head_done_ = true;
        head_ = MemoryReader(std::string());  // its bytes are no longer needed
    }
    if (!rest_) return std::size_t{0};
    return rest_->read(out);
}

}  // namespace ends
