// Reading a streamed fMP4 answer in the benchmarks: the chunked framing
// removed, the top-level boxes followed, and room in the provider gate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "gate.hpp"

namespace bench {

// Follows the top-level boxes of an MP4 stream fed in pieces.
struct BoxWatch {
    std::string pending;
    std::uint64_t skip = 0;  // bytes of the current box still to pass
    bool moov_done = false, moof_seen = false;

    void feed(const char* p, std::size_t n) {
        while (n > 0 && !moof_seen) {
            if (skip > 0) {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
                skip -= k, p += k, n -= k;
                if (skip == 0 && last_type == "moov") moov_done = true;
                continue;
            }
            std::size_t k = std::min<std::size_t>(8 - pending.size(), n);
            pending.append(p, k);
            p += k, n -= k;
            if (pending.size() < 8) return;
            auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(pending[i])); };
            std::uint32_t size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
            last_type = pending.substr(4, 4);
            pending.clear();
            if (last_type == "moof") moof_seen = true;
            if (size < 8) return;  // not a stream this watcher understands
            skip = size - 8;
            if (skip == 0 && last_type == "moov") moov_done = true;
        }
    }
    std::string last_type;
};

// Removes the chunked framing of an answer body as it arrives.
struct Dechunk {
    std::string buf;
    std::uint64_t left = 0;  // data bytes of the current chunk still to come
    bool in_data = false;
    template <class F>
    void feed(const char* p, std::size_t n, F&& out) {
        buf.append(p, n);
        for (;;) {
            if (in_data) {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                out(buf.data(), k);
                buf.erase(0, k);
                left -= k;
                if (left > 0) return;
                in_data = false;
                if (buf.size() < 2) return;
                buf.erase(0, 2);
                continue;
            }
            if (buf.rfind("\r\n", 0) == 0) buf.erase(0, 2);
            auto eol = buf.find("\r\n");
            if (eol == std::string::npos) return;
            left = std::strtoull(buf.substr(0, eol).c_str(), nullptr, 16);
            buf.erase(0, eol + 2);
            if (left == 0) return;
            in_data = true;
        }
    }
};

// The gate allows 30 stream starts a minute; waiting for room for the
// `starts` of the next run keeps the figures about what is measured, not
// about that limit.
inline void wait_for_gate_room(std::size_t starts) {
    for (;;) {
        std::size_t recent = 0;
        {
            auto lock = gate::process_gate().lock();
            const auto now = gate::Clock::now();
            for (auto t : lock->reserved)
                if (t > now - gate::kWindow) ++recent;
        }
        if (recent + starts <= gate::kStartsPerWindow) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Let the previous run's connections end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace bench
