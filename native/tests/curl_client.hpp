// A plain libcurl client for tests: one fresh connection per request, no
// content decoding, and the transfer's own result so that a cut-short body
// shows as a failure rather than as a short success.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testcurl {

struct Reply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
    std::string body;
    std::uint64_t body_bytes = 0;  // also when not kept
    CURLcode code = CURLE_OK;
    double first_byte_s = 0;  // time to the first body byte
    double total_s = 0;

    std::optional<std::string> header(const std::string& name) const {
        auto lower = [](std::string s) {
            for (auto& c : s)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return s;
        };
        for (const auto& [k, v] : headers)
            if (lower(k) == lower(name)) return v;
        return std::nullopt;
    }
    bool complete() const { return code == CURLE_OK; }
};

struct Options {
    std::vector<std::string> headers;  // "Name: value"
    // Stop (closing the connection) once this many body bytes have come.
    std::uint64_t stop_after = std::numeric_limits<std::uint64_t>::max();
    bool keep_body = true;
    long timeout_ms = 90'000;
};

namespace detail {
struct Sink {
    Reply* reply;
    const Options* options;
};

inline std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    std::uint64_t room = sink->options->stop_after - sink->reply->body_bytes;
    std::size_t take = n < room ? n : static_cast<std::size_t>(room);
    if (sink->options->keep_body) sink->reply->body.append(data, take);
    sink->reply->body_bytes += take;
    return take == n && sink->reply->body_bytes < sink->options->stop_after ? n : 0;  // 0 aborts the transfer
}

inline std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();  // a new answer (after a 100 or a redirect)
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}
}  // namespace detail

inline Reply get(const std::string& url, const Options& options = {}) {
    Reply reply;
    CURL* h = curl_easy_init();
    if (!h) {
        reply.code = CURLE_FAILED_INIT;
        return reply;
    }
    detail::Sink sink{&reply, &options};
    curl_slist* list = nullptr;
    for (const auto& line : options.headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &detail::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &detail::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    reply.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME, &reply.first_byte_s);
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &reply.total_s);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return reply;
}

}  // namespace testcurl
