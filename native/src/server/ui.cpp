// The user interface's files, the page script put into every page, and the
// page log that the script reports to.
#include "server/ui.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include <cstdio>
#include <mutex>

#include "platform/machine_id.hpp"
#include "server/handlers.hpp"
#include "server/helper.hpp"
#include "server/log.hpp"
#include "server/upstream.hpp"
#include "util/guarded.hpp"
#include "util/utf8.hpp"

namespace server {

namespace {

constexpr std::size_t kPageLogLimit = 4096;
constexpr std::string_view kDevServer = "http://127.0.0.1:5180";
constexpr std::string_view kNoDevServer =
    "The demo needs the web dev server: run `npm run dev` in orlet-player.";

// Reports page errors, unhandled rejections, console.error/info and the
// start to the log route, LOG_URL. It installs itself inside one function so
// that it leaves no globals behind; nothing it does may throw into the page.
constexpr std::string_view kPageLogScript =
    "(function(){var u=LOG_URL;"
    "function s(k,f){try{navigator.sendBeacon(u,k+\": \"+String(f()).slice(0,2000))}catch(x){}}"
    "function d(e){return e&&e.message!==undefined?(e.name||\"Error\")+\": \"+e.message+(e.stack?\" | \"+e.stack:\"\"):e}"
    "addEventListener(\"error\",function(e){s(\"error\",function(){return e.error!=null?d(e.error):e.message+\" @\"+e.filename+\":\"+e.lineno})});"
    "addEventListener(\"unhandledrejection\",function(e){s(\"rejection\",function(){return d(e.reason)})});"
    "[\"error\",\"info\"].forEach(function(m){var o=console[m];console[m]=function(){var a=arguments;"
    "s(\"console.\"+m,function(){return[].map.call(a,String).join(\" \")});return o.apply(console,a)}});"
    "s(\"start\",function(){return navigator.userAgent})})();";

// Controls, format characters, line and paragraph separators, private use
// and noncharacters: what a reader could not see or that changes layout.
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    if (cp == 0xad || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd || cp == 0x70f || cp == 0x180e)
        return false;
    if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f))
        return false;
    if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xfdd0 && cp <= 0xfdef)) return false;
    if ((cp & 0xfffe) == 0xfffe) return false;
    if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000 || (cp >= 0xe0000 && cp <= 0xe0fff)) return false;
    return true;
}

std::mutex& machine_id_mutex() {
    static std::mutex m;
    return m;
}

std::string& machine_id_file() {
    static std::string path = "/etc/machine-id";
    return path;
}

}  // namespace

std::string js_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto d = util::decode_utf8_at(text, i);
        char32_t cp = d.ok ? d.cp : 0xfffd;
        i += d.len;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            // Not \0, which a digit after it would make an octal escape.
            case 0: out += "\\u0000"; continue;
            // The text goes into an inline script: nothing in it may end
            // the script element or read as markup, nor end a line.
            case '<': out += "\\u003c"; continue;
            case '>': out += "\\u003e"; continue;
            case '&': out += "\\u0026"; continue;
            case 0x2028: out += "\\u2028"; continue;
            case 0x2029: out += "\\u2029"; continue;
            default: break;
        }
        if (printable(cp)) {
            util::append_utf8(out, cp);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        }
    }
    out += '"';
    return out;
}

std::string_view page_log_script() { return kPageLogScript; }

namespace {
struct UsualPort {
    std::uint16_t taken = 0;
    std::string holder;
};
util::Guarded<UsualPort>& usual_port() {
    static util::Guarded<UsualPort> state;
    return state;
}
}  // namespace

void set_usual_port_taken(std::uint16_t usual_port_number, std::string holder) {
    auto state = usual_port().lock();
    state->taken = usual_port_number;
    state->holder = usual_port_number ? std::move(holder) : std::string();
}

std::string page_script(std::string_view proxy_prefix, const std::optional<std::string>& device) {
    std::string script = "<script>window.__BRELLOWIND_HELPER__=" + js_quote(proxy_prefix) + ";";
    if (device) script += "window.__QUOR_DEVICE_ID__=" + js_quote(*device) + ";";
    {
        auto state = usual_port().lock();
        if (state->taken) script += "window.__BRELLOWIND_PORT_TAKEN__=" + std::to_string(state->taken) + ";";
        if (state->taken && !state->holder.empty())
            script += "window.__BRELLOWIND_PORT_HOLDER__=" + js_quote(state->holder) + ";";
    }
    std::string log_script(kPageLogScript);
    const std::string target = js_quote(token_route(proxy_prefix, "/__log/"));
    constexpr std::string_view placeholder = "LOG_URL";
    for (auto at = log_script.find(placeholder); at != std::string::npos;
         at = log_script.find(placeholder, at + target.size()))
        log_script.replace(at, placeholder.size(), target);
    script += log_script;
    script += "</script></head>";
    return script;
}

std::string insert_page_script(std::string_view html, std::string_view proxy_prefix,
                               const std::optional<std::string>& device) {
    std::string text = util::utf8_lossy(html);
    auto at = text.find("</head>");
    if (at == std::string::npos) return text;
    text.replace(at, std::string_view("</head>").size(), page_script(proxy_prefix, device));
    return text;
}

void set_machine_id_path(std::string path) {
    std::lock_guard lock(machine_id_mutex());
    machine_id_file() = std::move(path);
}

std::optional<std::string> read_device_id() {
    std::string path;
    {
        std::lock_guard lock(machine_id_mutex());
        path = machine_id_file();
    }
    return platform::machine_id_from(path);
}

const std::optional<std::string>& device_id() {
    static std::once_flag once;
    static std::optional<std::string> value;
    std::call_once(once, [] { value = read_device_id(); });
    return value;
}

std::shared_ptr<const std::string> page_with_script(std::shared_ptr<const std::string> html,
                                                    std::string_view proxy_prefix,
                                                    const std::optional<std::string>& device) {
    // The page as served: made once for each page and script, and shared by
    // every answer, so that clients that do not read hold no copy of their
    // own. The script is the same for the life of a helper; a few kept are
    // enough.
    struct Made {
        std::shared_ptr<const std::string> html;  // keeps the key's address in use
        std::string script;
        std::shared_ptr<const std::string> page;
    };
    static std::mutex mutex;
    static std::vector<Made> made;
    constexpr std::size_t kKept = 8;
    std::string script = page_script(proxy_prefix, device);
    {
        std::lock_guard lock(mutex);
        for (const auto& m : made)
            if (m.html == html && m.script == script) return m.page;
    }
    auto page = std::make_shared<const std::string>(insert_page_script(*html, proxy_prefix, device));
    std::lock_guard lock(mutex);
    if (made.size() >= kKept) made.erase(made.begin());
    made.push_back(Made{std::move(html), std::move(script), page});
    return page;
}

void serve_asset(const RequestContext& ctx, RequestPtr req, const std::string& path) {
    const std::string lookup = path == "/" ? "/index.html" : path;
    auto asset = ctx.app.asset(lookup);
    if (!asset) asset = ctx.app.asset("/index.html");
    if (!asset) {
        answer_text(*req, 404, "Not found");
        return;
    }
    std::shared_ptr<const std::string> body = asset->bytes;
    if (asset->mime.starts_with("text/html")) body = page_with_script(std::move(body), *ctx.proxy_prefix, device_id());
    req->respond(200, {{"Content-Type", asset->mime}, {"Cache-Control", "no-cache"}}, *body);
}

void handle_page_log(RequestPtr req) {
    // At most the first 4096 bytes; what a failed read delivered still counts.
    std::string body(kPageLogLimit, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        auto n = req->read_body(std::span<char>(body.data() + got, body.size() - got));
        if (!n.ok() || *n == 0) break;
        got += *n;
    }
    body.resize(got);
    if (!util::is_valid_utf8(body)) body.clear();
    log_line("page " + body);
    req->respond(204, {}, "");
}

void demo_proxy(RequestPtr req, const std::string& target) {
    // A plain GET whatever came in: only the Range travels along.
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto range = req->header("Range")) headers.emplace_back("Range", std::string(*range));
    auto got = dev_agent()->get(std::string(kDevServer) + target, headers);
    if (!got.ok()) {
        answer_text(*req, 502, kNoDevServer);
        return;
    }
    auto& dev = *got;
    platform::http::Headers out{{"Cache-Control", "no-store"}};
    for (std::string_view name : {"Content-Type", "Location", "Content-Range", "Accept-Ranges"})
        if (auto value = dev.header(name)) out.emplace_back(std::string(name), *value);
    auto writer = req->respond_stream(dev.status, out);
    if (!writer || !dev.body) return;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        auto n = dev.body->read(buf);
        if (!n.ok()) {
            // Cut short upstream: end the answer as broken, not as complete.
            writer->abort();
            return;
        }
        if (*n == 0) break;
        if (!writer->write(std::string_view(buf.data(), *n))) return;
    }
    writer->finish();
}

}  // namespace server
