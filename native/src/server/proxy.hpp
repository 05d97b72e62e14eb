// The stream proxy's parts that are worth naming on their own: playlist
// rewriting, the media transfer counter and its log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "util/reader.hpp"

namespace server {

// Playlists up to this size are held and rewritten; longer ones are relayed
// unchanged as they come.
constexpr std::size_t kPlaylistLimit = 64 * 1024 * 1024;

// The proxy address that stands for `reference` in a playlist whose final
// address is `base`; the reference unchanged when it does not resolve.
std::string proxied_url(const platform::url::Url& base, std::string_view prefix, std::string_view reference);

// One playlist line with its address (or the URI="..." values of a tag)
// led back through the proxy.
std::string rewrite_playlist_line(std::string_view line, const platform::url::Url& base, std::string_view prefix);

// A whole playlist text: split into lines ("\n", "\r\n"), each rewritten,
// joined with "\n" and no final line break.
std::string rewrite_playlist(std::string_view text, const platform::url::Url& base, std::string_view prefix);

// Whether the text, leading white space skipped, begins with "#EXTM3U".
bool is_m3u_text(std::string_view text);

// "{address} range={range} -> {status} {length}{redirect note} in {ms} ms"
std::string media_description(std::string_view redacted_address, const std::optional<std::string>& range,
                              std::uint16_t status, std::optional<std::uint64_t> length,
                              std::string_view redirect_note, std::chrono::milliseconds elapsed);

// The last line of a media transfer.
void log_media_done(const std::string& description, std::uint64_t bytes_passed,
                    std::chrono::steady_clock::time_point start);

// The body reader of a media answer: counts what passes and logs the end
// of the transfer when dropped, finished or not.
class CountingReader final : public util::ByteReader {
public:
    CountingReader(std::string description, std::unique_ptr<util::ByteReader> inner);
    ~CountingReader() override;
    CountingReader(const CountingReader&) = delete;
    CountingReader& operator=(const CountingReader&) = delete;

    util::Result<std::size_t> read(std::span<char> out) override;
    std::uint64_t bytes_passed() const { return bytes_passed_; }

private:
    std::string description_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<util::ByteReader> inner_;
    std::uint64_t bytes_passed_ = 0;
};

}  // namespace server
