// libcurl behind the pull-style client.
//
// Each transfer runs in a multi handle of its own, driven only from the
// thread that calls get() or read(): no thread per transfer. The write
// callback keeps at most about kBufferLimit bytes and pauses the transfer
// beyond that, so a reader that does not read stops the socket being drained
// and the provider is held back by TCP.
//
// Connection reuse: a finished transfer hands its (multi, easy) pair back to
// its client's pool, and the multi handle keeps the idle connection; the next
// transfer to the same origin takes that pair. Sharing the connection cache
// through a CURLSH across concurrent threads is not safe in this libcurl, so
// the share handle carries only the DNS cache and TLS sessions. A transfer of
// a connection group has a pair of its own, never pooled: libcurl reuses a
// cached connection for a redirect even when told to connect afresh, and a
// connection that another transfer opened is one its group cannot shut.
//
// gzip: curl announces it, but the body is decoded here with zlib, because
// curl accepts a gzip stream that stops short as a complete body.
#include "platform/http_client.hpp"

#include "platform/url.hpp"
#include "util/guarded.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::http_client {

namespace {

// The calling thread's StopWhen, if any.
thread_local const std::function<bool()>* t_stop = nullptr;
// The calling thread's connection group, if any.
thread_local const std::shared_ptr<ConnectionGroup>* t_group = nullptr;

bool stop_asked() { return t_stop && *t_stop && (*t_stop)(); }

std::shared_ptr<ConnectionGroup> thread_group() { return t_group ? *t_group : nullptr; }

}  // namespace

struct ConnectionGroup::Sockets {
    struct Open {
        curl_socket_t fd;
        const void* transfer;  // whose connection it is
        // Set when a newer connection of the group shut this one.
        std::shared_ptr<std::atomic<bool>> superseded;
        int status = 0;           // of the last answer on it; 0 before its head
        bool end_noted = false;   // its end counted for the account already
    };
    Sockets(bool one, std::string name) : one_at_a_time(one), account(std::move(name)) {}
    const bool one_at_a_time;
    const std::string account;
    std::atomic<bool> retired{false};
    std::vector<Open> open;  // under the lock of grouped()
};

namespace {

// The open sockets of grouped transfers and the group of each, under one
// lock: a socket is shut only while it is known to be open, since curl
// closes it through close_socket, which forgets it first.
struct GroupedSockets {
    std::mutex m;
    std::unordered_map<curl_socket_t, ConnectionGroup::Sockets*> owner;
    // When a connection of a one-at-a-time account that the provider may
    // still count last ended, by account.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_end;

    // The end of `o`, a connection of `group`, now; `shut`: by the helper
    // (for a newer connection or stream, or because nobody waits for it any
    // more). Its end counts when the provider granted it (a film, 2xx), or
    // may have: the helper ended it before any answer came. A refused
    // connection holds no slot, and neither does a redirect: the film is
    // asked for on a connection of its own.
    void note_end(const ConnectionGroup::Sockets& group, ConnectionGroup::Sockets::Open& o, bool shut) {
        if (!group.one_at_a_time || group.account.empty() || o.end_noted) return;
        const bool granted = o.status >= 200 && o.status < 300;
        if (!granted && !(shut && o.status == 0)) return;
        o.end_noted = true;
        const auto now = std::chrono::steady_clock::now();
        if (last_end.size() >= 64)
            std::erase_if(last_end, [&](const auto& e) { return now - e.second > kSlotFreeWait; });
        last_end[group.account] = now;
    }
};

GroupedSockets& grouped() {
    // Never destroyed: detached threads may close connections while the process exits.
    static auto* g = new GroupedSockets;
    return *g;
}

int close_socket(void*, curl_socket_t fd) {
    {
        auto& g = grouped();
        std::lock_guard lk(g.m);
        if (auto it = g.owner.find(fd); it != g.owner.end()) {
            auto& open = it->second->open;
            for (auto& o : open)
                if (o.fd == fd) g.note_end(*it->second, o, false);
            std::erase_if(open, [fd](const auto& o) { return o.fd == fd; });
            g.owner.erase(it);
        }
    }
    return ::close(fd);
}

// Ends a provider connection at once with a reset: a provider blocked in a
// write sees a reset at once, a clean close only when its write fails. The
// socket stays open and curl's to close (a disconnect, not a close, so no
// other thread can get its number meanwhile); its reader gets an error.
void reset_connection(curl_socket_t fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    // Where a disconnect is refused, curl's close resets it (linger 0).
    if (::connect(fd, &unspecified, sizeof unspecified) != 0) ::shutdown(fd, SHUT_RDWR);
}

using Clock = std::chrono::steady_clock;

// Past this many unread bytes the transfer pauses.
constexpr std::size_t kBufferLimit = 256 * 1024;
// Idle (multi, easy) pairs kept per client, each with its idle connections.
constexpr std::size_t kPoolLimit = 16;
constexpr long kIdleConnectionsPerPair = 2;
// Longest single wait in the poll loop, so that limits are checked often enough.
constexpr std::chrono::milliseconds kPollSlice{500};
// The spacing of the requests of a retry while a provider still counts an
// account's previous connection, from one start to the next: doubled each
// time, up to the longest. The first is the pacing gate's spacing.
constexpr std::chrono::milliseconds kSlotRetryFirst{250};
constexpr std::chrono::milliseconds kSlotRetryLongest{800};

// What providers answer while they count one connection too many.
bool is_slot_refusal(int status) { return status == 403 || status == 429 || status == 458 || status == 509; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// "scheme://host:port" of an address, for picking a pair with a live connection.
std::string origin_of(std::string_view address) {
    auto u = platform::url::parse(address);
    if (!u) return {};
    auto port = u->port ? *u->port : platform::url::default_port(u->scheme).value_or(0);
    return u->scheme + "://" + u->host + ":" + std::to_string(port);
}

std::string ms_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One multi handle with one easy handle; the multi handle's connection cache
// outlives the transfers it runs.
struct Pair {
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::string origin;  // of the last transfer's final address

    ~Pair() {
        // The easy handle goes first: a multi handle must outlive its members.
        easy.reset();
        multi.reset();
    }
};

// The share handle: DNS cache and TLS sessions, locked per kind of data.
class Share {
public:
    Share() : handle_(curl_share_init()) {
        if (!handle_) return;
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (handle_) curl_share_cleanup(handle_);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* handle() const { return handle_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data d) {
        auto i = static_cast<std::size_t>(d);
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// What a client's transfers share: its configuration, the share handle and
// the pool of idle pairs. Transfers hold it, so it outlives them.
struct Core {
    Config config;
    Share share;
    util::Guarded<std::vector<std::unique_ptr<Pair>>> pool;

    explicit Core(Config c) : config(std::move(c)) {}
    ~Core() {
        // Pairs use the share handle: end them before it.
        auto l = pool.lock();
        l->clear();
    }

    // A pair for a transfer to `origin`: an idle one of the pool, or, for a
    // transfer of a connection group (`own`), always a new one.
    std::unique_ptr<Pair> take(const std::string& origin, bool own) {
        if (!own) {
            auto l = pool.lock();
            auto& v = *l;
            if (!v.empty()) {
                auto it = std::find_if(v.rbegin(), v.rend(), [&](const auto& p) { return p->origin == origin; });
                auto pick = it != v.rend() ? std::prev(it.base()) : std::prev(v.end());
                auto p = std::move(*pick);
                v.erase(pick);
                return p;
            }
        }
        auto p = std::make_unique<Pair>();
        p->multi.reset(curl_multi_init());
        p->easy.reset(curl_easy_init());
        if (!p->multi || !p->easy) return nullptr;
        curl_multi_setopt(p->multi.get(), CURLMOPT_MAXCONNECTS, kIdleConnectionsPerPair);
        return p;
    }

    void give_back(std::unique_ptr<Pair> p) {
        std::unique_ptr<Pair> surplus;
        {
            auto l = pool.lock();
            if (l->size() < kPoolLimit) l->push_back(std::move(p));
            else surplus = std::move(p);
        }
        // surplus (if any) closes its connections here, outside the lock.
    }
};

// One GET: callbacks, the unread bytes and the gzip decoder.
class Transfer {
public:
    Transfer(std::shared_ptr<Core> core, std::unique_ptr<Pair> pair, std::string url)
        : core_(std::move(core)), pair_(std::move(pair)), url_(std::move(url)), group_(thread_group()) {}

    ~Transfer() {
        release();
        if (inflating_) inflateEnd(&z_);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    util::Result<void> start(const std::vector<std::pair<std::string, std::string>>& headers) {
        CURL* e = pair_->easy.get();
        const Config& c = core_->config;
        curl_slist* list = nullptr;
        for (const auto& [name, value] : headers) {
            if (name.empty() || name.find_first_of(":\r\n", 0) != std::string::npos ||
                value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return util::Error(url_ + ": invalid request header " + name);
            // "Name;" is curl's way of sending a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            auto* next = curl_slist_append(list, line.c_str());
            if (!next) {
                curl_slist_free_all(list);
                return util::Error(url_ + ": out of memory");
            }
            list = next;
        }
        headers_list_.reset(list);

        curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
        if (c.max_redirects > 0) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(c.max_redirects));
        }
        if (c.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, c.user_agent->c_str());
        if (c.accept_gzip) {
            curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
            curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        }
        if (headers_list_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_.get());
        if (core_->share.handle()) curl_easy_setopt(e, CURLOPT_SHARE, core_->share.handle());
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        if (group_) {
            // A connection of its own, closed when done: every connection of
            // the group passes open_socket and close_socket.
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        }

        if (curl_multi_add_handle(pair_->multi.get(), e) != CURLM_OK) return util::Error(url_ + ": could not start the request");
        added_ = true;
        return {};
    }

    // Runs the transfer until the final answer's head is there.
    util::Result<Response> await_head() {
        auto r = drive([this] { return final_ready_; });
        if (!r.ok()) return r.error();
        if (!final_ready_) {
            if (superseded_->load()) return superseded_error();
            return util::Error(failure_text());
        }

        capture_info();
        Response resp;
        resp.status = static_cast<std::uint16_t>(head_status_ ? head_status_ : info_code_);
        resp.headers = std::move(head_);
        resp.final_url = final_url_;
        resp.redirected = info_redirects_ > 0 || final_url_ != url_;

        if (core_->config.accept_gzip) {
            auto enc = resp.header("Content-Encoding");
            if (enc && (iequals(trim(*enc), "gzip") || iequals(trim(*enc), "x-gzip"))) {
                std::memset(&z_, 0, sizeof z_);
                if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return util::Error(url_ + ": could not start gzip decoding");
                inflating_ = true;
            }
        }
        return resp;
    }

    util::Result<std::size_t> read(std::span<char> out) {
        if (sticky_error_) return *sticky_error_;
        if (out.empty()) return std::size_t{0};
        for (;;) {
            if (pos_ < buf_.size()) {
                std::size_t before = buf_.size() - pos_;
                auto r = take(out);
                if (!r.ok()) return fail(r.error());
                if (*r > 0) return r;
                std::size_t after = buf_.size() - pos_;
                if (after < before) continue;
                // The decoder needs more input than is here.
                if (done_) {
                    consume(after);
                    continue;
                }
                auto d = drive([this, after] { return buf_.size() - pos_ > after; });
                if (!d.ok()) return fail(d.error());
                continue;
            }
            if (done_) {
                if (result_ != CURLE_OK) return fail(body_error());
                if (inflating_ && !z_finished_ && z_input_ > 0)
                    return fail(util::Error(util::ErrorKind::UnexpectedEof, final_url_ + ": the gzip body ends early"));
                release();
                return std::size_t{0};
            }
            if (paused_) {
                paused_ = false;
                last_data_ = Clock::now();
                curl_easy_pause(pair_->easy.get(), CURLPAUSE_CONT);
                continue;
            }
            auto r = drive([this] { return pos_ < buf_.size(); });
            if (!r.ok()) return fail(r.error());
        }
    }

private:
    template <class Ready>
    util::Result<void> drive(Ready ready) {
        const auto wait_start = Clock::now();
        const auto limit = core_->config.read_timeout;
        if (!pair_) return {};
        CURLM* m = pair_->multi.get();
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) return util::Error(url_ + ": " + curl_multi_strerror(mc));
            collect();
            if (ready() || done_) return {};
            auto slice = kPollSlice;
            if (connected_ && !paused_) {
                auto since = std::max(last_data_, wait_start);
                auto now = Clock::now();
                if (now - since >= limit) {
                    abort_transfer();
                    return util::Error(util::ErrorKind::TimedOut,
                                       (final_url_.empty() ? url_ : final_url_) + ": no data for " + ms_text(limit));
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - now) + std::chrono::milliseconds(1);
                slice = std::min(slice, left);
            }
            if (stop_asked() || (group_ && group_->retired())) {
                abort_transfer();
                return util::Error(url_ + ": given up, nobody waits for it any more");
            }
            mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(slice.count()), nullptr);
            if (mc != CURLM_OK) return util::Error(url_ + ": " + curl_multi_strerror(mc));
        }
    }

    void collect() {
        if (!pair_) return;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(pair_->multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE || msg->easy_handle != pair_->easy.get()) continue;
            done_ = true;
            result_ = msg->data.result;
            if (result_ == CURLE_OK && !final_ready_ && head_complete_) final_ready_ = true;
            if (result_ != CURLE_OK) detail_ = errbuf_[0] ? std::string(errbuf_.data()) : curl_easy_strerror(result_);
            capture_info();
            // A finished transfer's connection goes back to the pool at once.
            if (result_ == CURLE_OK) release();
            break;
        }
    }

    // What the answer needs from the easy handle, read while it is still ours.
    void capture_info() {
        if (!pair_ || info_captured_) return;
        CURL* e = pair_->easy.get();
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        info_code_ = code;
        char* eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        if (eff) final_url_ = eff;
        long redirects = 0;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
        info_redirects_ = redirects;
        // Before the final head the address may still change.
        info_captured_ = final_ready_;
    }

    // Takes bytes from the buffer into `out`, decoding gzip when the answer is.
    util::Result<std::size_t> take(std::span<char> out) {
        std::size_t avail = buf_.size() - pos_;
        if (!inflating_) {
            std::size_t n = std::min(avail, out.size());
            std::memcpy(out.data(), buf_.data() + pos_, n);
            consume(n);
            return n;
        }
        if (z_finished_) {
            // Another gzip member may follow; anything else after the end is ignored.
            if (avail >= 2 && static_cast<unsigned char>(buf_[pos_]) == 0x1f && static_cast<unsigned char>(buf_[pos_ + 1]) == 0x8b) {
                inflateReset(&z_);
                z_finished_ = false;
            } else if (avail < 2 && !done_) {
                return std::size_t{0};  // the next byte decides
            } else {
                consume(avail);
                return std::size_t{0};
            }
        }
        z_.next_in = reinterpret_cast<Bytef*>(buf_.data() + pos_);
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(avail, 1u << 30));
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
        int rc = inflate(&z_, Z_NO_FLUSH);
        std::size_t used = z_.avail_in == 0 ? avail : avail - z_.avail_in;
        std::size_t made = std::min<std::size_t>(out.size(), 1u << 30) - z_.avail_out;
        z_input_ += used;
        consume(used);
        if (rc == Z_STREAM_END) {
            z_finished_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return util::Error(util::ErrorKind::InvalidData,
                               final_url_ + ": the gzip body is corrupt" + (z_.msg ? std::string(" (") + z_.msg + ")" : std::string()));
        }
        return made;
    }

    void consume(std::size_t n) {
        pos_ += n;
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
    }

    util::Error fail(util::Error e) {
        sticky_error_ = e;
        release();
        return e;
    }

    util::Error superseded_error() const {
        return util::Error(util::ErrorKind::Superseded,
                           (final_url_.empty() ? url_ : final_url_) + ": shut for a newer connection of its stream");
    }

    util::Error body_error() const {
        if (superseded_->load()) return superseded_error();
        auto kind = util::ErrorKind::Other;
        if (result_ == CURLE_PARTIAL_FILE) kind = util::ErrorKind::UnexpectedEof;
        else if (result_ == CURLE_OPERATION_TIMEDOUT) kind = util::ErrorKind::TimedOut;
        else if (result_ == CURLE_BAD_CONTENT_ENCODING) kind = util::ErrorKind::InvalidData;
        return util::Error(kind, (final_url_.empty() ? url_ : final_url_) + ": " + detail_);
    }

    std::string failure_text() const { return url_ + ": " + (detail_.empty() ? std::string("no answer") : detail_); }

    void abort_transfer() {
        done_ = true;
        if (result_ == CURLE_OK) result_ = CURLE_OPERATION_TIMEDOUT;
        release();
    }

    // Takes the easy handle out of its multi handle (closing the connection
    // unless the transfer finished) and returns the pair to the pool; a
    // group's pair, which holds no connection for later, ends.
    void release() {
        if (!pair_) return;
        if (added_) {
            note_helper_end();
            curl_multi_remove_handle(pair_->multi.get(), pair_->easy.get());
            added_ = false;
        }
        if (group_) {
            pair_.reset();
            return;
        }
        curl_easy_reset(pair_->easy.get());
        pair_->origin = origin_of(final_url_.empty() ? url_ : final_url_);
        core_->give_back(std::move(pair_));
    }

public:
    // For a connection of a one-at-a-time group: when the account's
    // connection before it ended, if the helper knows.
    std::optional<Clock::time_point> previous_end() const { return previous_end_; }

private:
    // Provider connections are close-on-exec: a child process (FFmpeg lives
    // as long as a film plays) must never keep one open. A grouped one is
    // known to its group; a group that allows one connection has its other
    // connections reset first, so the provider sees them end before this
    // one begins.
    // (A transfer's own attempts, one per address family, stand side by side.)
    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* t = static_cast<Transfer*>(user);
        const auto& group = t->group_;
        if (!group) return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        auto& g = grouped();
        std::lock_guard lk(g.m);
        auto& sockets = group->sockets();
        if (sockets.retired) return CURL_SOCKET_BAD;
        if (group->one_at_a_time()) {
            for (auto& o : sockets.open) {
                if (o.transfer == user) continue;
                reset_connection(o.fd);
                o.superseded->store(true);
                g.note_end(sockets, o, true);
            }
            const auto it = g.last_end.find(sockets.account);
            t->previous_end_ = it != g.last_end.end() ? std::optional(it->second) : std::nullopt;
        }
        curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd != CURL_SOCKET_BAD) {
            sockets.open.push_back({fd, user, t->superseded_});
            g.owner[fd] = &sockets;
        }
        return fd;
    }

    // The transfer's connections still open when it is taken out unfinished
    // end by the helper's doing, whatever the reason (a page that left, a
    // read limit, a reader that dropped it): an end the provider may have
    // counted, as one shut for a newer connection. (A finished transfer's
    // connection has been closed by then.)
    void note_helper_end() {
        if (!group_ || !group_->one_at_a_time()) return;
        auto& g = grouped();
        std::lock_guard lk(g.m);
        auto& sockets = group_->sockets();
        for (auto& o : sockets.open)
            if (o.transfer == this) g.note_end(sockets, o, true);
    }

    // The status of an answer's head, for the group's own count of the
    // connection it came on (the transfer's only open one: each request of
    // a grouped transfer has a connection of its own, closed when done).
    void note_status(int status) {
        if (!group_ || !group_->one_at_a_time()) return;
        auto& g = grouped();
        std::lock_guard lk(g.m);
        for (auto& o : group_->sockets().open)
            if (o.transfer == this) o.status = status;
    }

    static int on_prereq(void* user, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(user);
        t->connected_ = true;
        t->last_data_ = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        t->last_data_ = Clock::now();
        if (t->final_ready_) return n;  // trailers
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            t->current_.clear();
            t->current_status_ = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                int s = 0;
                for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) s = s * 10 + (line[i] - '0');
                t->current_status_ = s;
            }
            return n;
        }
        auto content = trim(line);
        if (content.empty()) {
            // End of a head. Interim answers are not heads of interest.
            if (t->current_status_ >= 100 && t->current_status_ < 200 && t->current_status_ != 101) {
                t->current_.clear();
                return n;
            }
            t->head_ = std::move(t->current_);
            t->current_.clear();
            t->head_status_ = t->current_status_;
            t->head_complete_ = true;
            t->note_status(t->head_status_);
            bool has_location = false;
            for (const auto& [k, v] : t->head_)
                if (iequals(k, "Location") && !v.empty()) has_location = true;
            // libcurl follows the Location of every 3xx answer, not only
            // of the usual five; such a head is never the answer's.
            int s = t->head_status_;
            bool followed = t->core_->config.max_redirects > 0 && has_location && s >= 300 && s <= 399;
            if (!followed) t->final_ready_ = true;
            // The next request may need a new connection: its connect limit applies until then.
            else t->connected_ = false;
            return n;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !t->current_.empty()) {
            auto& v = t->current_.back().second;
            if (!v.empty()) v += ' ';
            v += content;
            return n;
        }
        auto colon = content.find(':');
        if (colon == std::string_view::npos) return n;
        t->current_.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
        return n;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        if (t->buf_.size() - t->pos_ >= kBufferLimit) {
            t->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->last_data_ = Clock::now();
        if (!t->final_ready_ && t->head_complete_) t->final_ready_ = true;
        if (t->pos_ > 0 && t->pos_ >= t->buf_.size() / 2) {
            t->buf_.erase(0, t->pos_);
            t->pos_ = 0;
        }
        t->buf_.append(data, n);
        return n;
    }

    std::shared_ptr<Core> core_;
    std::unique_ptr<Pair> pair_;
    std::string url_;
    std::shared_ptr<ConnectionGroup> group_;
    // Set (under the lock of grouped()) once a newer connection of the group shut this one's.
    std::shared_ptr<std::atomic<bool>> superseded_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<Clock::time_point> previous_end_;  // set by open_socket
    std::string final_url_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_list_;
    std::array<char, CURL_ERROR_SIZE + 1> errbuf_{};
    bool added_ = false;

    // Heads as they come; `head_` is the last complete one.
    std::vector<std::pair<std::string, std::string>> current_;
    int current_status_ = 0;
    std::vector<std::pair<std::string, std::string>> head_;
    int head_status_ = 0;
    bool head_complete_ = false;
    bool final_ready_ = false;

    bool connected_ = false;
    Clock::time_point last_data_ = Clock::now();
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::string detail_;
    bool info_captured_ = false;
    long info_code_ = 0;
    long info_redirects_ = 0;

    std::string buf_;
    std::size_t pos_ = 0;

    z_stream z_{};
    bool inflating_ = false;
    bool z_finished_ = false;
    std::size_t z_input_ = 0;

    std::optional<util::Error> sticky_error_;
};

class Body final : public util::ByteReader {
public:
    explicit Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
    util::Result<std::size_t> read(std::span<char> out) override { return t_->read(out); }

private:
    std::unique_ptr<Transfer> t_;
};

class CurlClient final : public Client {
public:
    explicit CurlClient(Config config) : core_(std::make_shared<Core>(std::move(config))) {}

    using Client::get;
    util::Result<Response> get(const std::string& address,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const Turn& turn) override {
        // Sent in its normalised form, as a browser would: a provider address
        // with a blank or other unescaped byte still reaches its server.
        if (stop_requested()) return util::Error(address + ": given up, nobody waits for it any more");
        auto parsed = platform::url::parse(address);
        if (!parsed) return util::Error(address + ": not a valid address");
        const std::string url = parsed->text();
        // A refusal soon after the end of the account's connection before
        // is that old connection still counted: asked again until the
        // provider must have noticed its end. The wait is the one the first
        // refusal found: a refused request holds no slot, so it opens none.
        std::optional<Clock::time_point> until;
        auto spacing = kSlotRetryFirst;
        for (;;) {
            const auto asked = Clock::now();
            std::optional<Clock::time_point> previous_end;
            auto r = get_once(url, headers, previous_end);
            if (!r.ok() || !is_slot_refusal(r->status) || says_when_to_return(*r)) return r;
            if (!until) {
                if (!previous_end || asked - *previous_end > kSlotFreeWait) return r;
                until = *previous_end + kSlotFreeWait;
            }
            const auto next = asked + spacing;
            if (next > *until) {
                r->previous_connection_counted = true;
                return r;
            }
            r->body.reset();  // its connection ends before the next one opens
            if (!wait_unless_stopped(next) || (turn && !turn()) || stop_requested())
                return util::Error(url + ": given up, nobody waits for it any more");
            spacing = std::min(spacing * 2, kSlotRetryLongest);
        }
    }

private:
    util::Result<Response> get_once(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::optional<Clock::time_point>& previous_end) {
        auto pair = core_->take(origin_of(url), thread_group() != nullptr);
        if (!pair) return util::Error(url + ": could not set up the request");
        auto t = std::make_unique<Transfer>(core_, std::move(pair), url);
        auto started = t->start(headers);
        if (!started.ok()) return started.error();
        auto head = t->await_head();
        if (!head.ok()) return head.error();
        previous_end = t->previous_end();
        Response r = std::move(head.value());
        r.body = std::make_unique<Body>(std::move(t));
        return r;
    }

    // A provider that says when to come back is too busy, not counting an
    // old connection: its answer goes to the caller (and the pacing gate).
    static bool says_when_to_return(const Response& r) {
        if (r.status != 429 && r.status != 509) return false;
        const auto after = r.header("Retry-After");
        return after && !trim(*after).empty();
    }

    // False as soon as the thread's transfers are to give up.
    static bool wait_unless_stopped(Clock::time_point end) {
        for (;;) {
            if (stop_requested()) return false;
            const auto now = Clock::now();
            if (now >= end) return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

StopWhen::StopWhen(std::function<bool()> stop) : stop_(std::move(stop)), previous_(t_stop) { t_stop = &stop_; }
StopWhen::~StopWhen() { t_stop = previous_; }

bool stop_requested() {
    auto group = thread_group();
    return stop_asked() || (group && group->retired());
}

ConnectionGroup::ConnectionGroup(bool one_at_a_time, std::string account)
    : one_at_a_time_(one_at_a_time), sockets_(std::make_unique<Sockets>(one_at_a_time, std::move(account))) {}

ConnectionGroup::~ConnectionGroup() {
    // Its transfers hold it, so none is open now; forget any all the same.
    auto& g = grouped();
    std::lock_guard lk(g.m);
    for (const auto& o : sockets_->open) g.owner.erase(o.fd);
}

void ConnectionGroup::retire() {
    auto& g = grouped();
    std::lock_guard lk(g.m);
    sockets_->retired = true;
    for (auto& o : sockets_->open) {
        if (!one_at_a_time_) {
            ::shutdown(o.fd, SHUT_RDWR);
            continue;
        }
        reset_connection(o.fd);
        g.note_end(*sockets_, o, true);
    }
}

bool ConnectionGroup::retired() const { return sockets_->retired; }

InGroup::InGroup(std::shared_ptr<ConnectionGroup> group) : group_(std::move(group)), previous_(t_group) {
    t_group = &group_;
}
InGroup::~InGroup() { t_group = previous_; }

std::shared_ptr<Client> Client::create(Config config) {
    global_init();
    return std::make_shared<CurlClient>(std::move(config));
}

}  // namespace platform::http_client
