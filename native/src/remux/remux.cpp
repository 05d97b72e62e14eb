#include "remux/remux.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "convert/protocol.hpp"
#include "ends.hpp"
#include "platform/thread.hpp"
#include "platform/url.hpp"
#include "server/handlers.hpp"
#include "server/helper.hpp"
#include "server/log.hpp"
#include "server/query.hpp"
#include "server/streams.hpp"
#include "server/upstream.hpp"
#include "convert/side_files.hpp"

namespace remux {

namespace {

util::Guarded<std::optional<std::filesystem::path>>& executable_folder_override() {
    static util::Guarded<std::optional<std::filesystem::path>> folder;
    return folder;
}

std::optional<std::filesystem::path> executable_folder() {
    {
        auto lock = executable_folder_override().lock();
        if (*lock) return **lock;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

// The last `count` characters of UTF-8 text, from the start of a line
// (lines joined with " | ") unless the last line alone is longer.
std::string last_lines(const std::string& text, std::size_t count) {
    std::size_t i = text.size();
    for (std::size_t chars = 0; i > 0 && chars < count; ++chars) {
        --i;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    }
    if (i == 0 || (i >= 3 && text.compare(i - 3, 3, " | ") == 0)) return text.substr(i);
    const auto line = text.find(" | ", i);
    return line == std::string::npos ? text.substr(i) : text.substr(line + 3);
}

}  // namespace

void set_executable_folder_for_tests(std::optional<std::filesystem::path> folder) {
    auto lock = executable_folder_override().lock();
    *lock = std::move(folder);
}

std::optional<std::filesystem::path> find_ffmpeg() {
    auto folder = executable_folder();
    if (!folder) return std::nullopt;
    for (const char* name : {"ffmpeg", "ffmpeg.exe", "ffmpeg-aarch64-apple-darwin", "ffmpeg-x86_64-apple-darwin"}) {
        std::error_code ec;
        auto candidate = *folder / name;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> ffmpeg_arguments(double start, std::uint32_t audio, std::optional<std::uint32_t> subtitle,
                                          const std::string& input,
                                          const std::optional<std::filesystem::path>& side_file) {
    std::vector<std::string> args = {
        "-nostdin", "-hide_banner", "-loglevel", "info", "-ss", conversion::fixed_decimals(start, 3),
        "-copyts", "-start_at_zero", "-reconnect", "1", "-reconnect_on_network_error", "1",
        "-reconnect_delay_max", "4", "-i", input, "-map", "0:v:0", "-map", "0:a:" + std::to_string(audio) + "?",
        "-sn", "-dn", "-c:v", "copy", "-c:a", "aac", "-ac", "2", "-b:a", "192k", "-f", "mp4",
        // frag_discont and delay_moov make this FFmpeg keep the source's
        // times in the fragments; without them a stream started at t would
        // begin at 0 while its subtitles keep source times.
        "-movflags", "frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov",
        // No edit lists: a film with B-frames had its pictures moved 80 ms
        // later than its sound, undone only by an edit list that WebKit's
        // media source ignores. Without one, a negative decode time at the
        // start moves every track alike.
        "-frag_duration", "1000000", "-use_editlist", "0", "-avoid_negative_ts", "make_non_negative", "pipe:1"};
    if (subtitle && side_file) {
        args.insert(args.end(), {"-map", "0:s:" + std::to_string(*subtitle), "-c:s", "webvtt", "-flush_packets", "1",
                                 "-f", "webvtt", "-y", side_file->string()});
    }
    return args;
}

RemuxBody::~RemuxBody() { remux_teardown(*this); }

util::Result<std::size_t> read_remux_body(RemuxBody& body, std::span<char> dest) {
    if (body.position < body.head.size()) {
        std::size_t n = std::min(dest.size(), body.head.size() - body.position);
        std::memcpy(dest.data(), body.head.data() + body.position, n);
        body.position += n;
        return n;
    }
    if (!body.out.valid()) return std::size_t{0};
    for (;;) {
        ssize_t n = ::read(body.out.get(), dest.data(), dest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Error(std::generic_category().message(errno));
        return static_cast<std::size_t>(n);
    }
}

void remux_teardown(RemuxBody& body) {
    // It may have ended already; both errors are of no interest then.
    (void)body.child.kill();
    (void)body.child.wait();
    // What FFmpeg read through the helper is of no use now either.
    if (body.group) body.group->retire();
    if (body.side_file) {
        conversion::start_delayed_remove(*body.side_file);
        body.side_file.reset();
    }
    body.out.reset();
}

}  // namespace remux

namespace {

using namespace std::chrono;

// Once FFmpeg has ended, its error stream ends at once: gives the reader a
// moment to take FFmpeg's last lines, which say why it failed.
void wait_for_reader(const remux::SharedLog& log) {
    for (int round = 0; round < 100; ++round) {
        {
            auto lock = log->lock();
            if (lock.marked() || lock->stream_ended) return;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// FFmpeg's last lines joined with " | ", fit for the log: FFmpeg quotes
// helper addresses (its input, HLS segments), which hold the proxy token and,
// inside their url values, the provider's account. Neither may reach the log.
std::string ffmpeg_tail_for_log(const remux::SharedLog& log) {
    std::string tail;
    {
        auto lock = log->lock();
        if (lock.marked()) return tail;
        for (const auto& line : lock->tail) {
            if (!tail.empty()) tail += " | ";
            tail += line;
        }
    }
    // Redacted whole, before any cut, so no cut address slips through.
    return server::redact_text(tail);
}

enum class StreamEnd { OutputEnded, OutputFailed, ClientGone };

// Hands the body to the client until FFmpeg's output ends or the client
// goes away (or `stop` says so: ClientGone too); the client's socket is
// watched also while FFmpeg writes nothing, so that a page that left stops
// FFmpeg at once.
StreamEnd pass_body(remux::RemuxBody& body, platform::http::BodyWriter& writer, const platform::http::Request& client,
                    const std::function<bool()>& stop) {
    std::vector<char> buf(remux::kReadBlock);
    for (;;) {
        if (body.position >= body.head.size() && !remux::wait_for_output(body.out.get(), &client, stop))
            return StreamEnd::ClientGone;
        auto n = remux::read_remux_body(body, buf);
        if (!n) return StreamEnd::OutputFailed;
        if (*n == 0) return StreamEnd::OutputEnded;
        if (!writer.write(std::string_view(buf.data(), *n))) return StreamEnd::ClientGone;
    }
}

// Whether FFmpeg, which has closed its output, gave up rather than finished:
// a failing exit status, or its input failed on the way (FFmpeg then ends
// its output cleanly and exits with 0).
bool ffmpeg_failed(remux::RemuxBody& body, const remux::SharedLog& log) {
    bool failed = false;
    // It closes its output as it ends; one that lingers is stopped by the teardown.
    if (auto status = body.child.wait_for(seconds(5)); status.ok() && status->has_value())
        failed = !WIFEXITED(**status) || WEXITSTATUS(**status) != 0;
    wait_for_reader(log);
    auto lock = log->lock();
    return failed || (!lock.marked() && lock->input_failed);
}

}  // namespace

namespace server {

void handle_remux(RequestPtr req, const std::string& target, const std::string& host, const std::string& proxy_prefix) {
    const auto parsed = parse_target(target);
    const auto url = provider_url(target);
    if (!url) {
        answer_text(*req, 400, conversion::kBadUrl);
        return;
    }
    const double start = conversion::start_seconds(query_value(parsed, "t"));
    std::uint32_t audio = 0;
    if (auto v = query_value(parsed, "a"))
        if (auto n = conversion::parse_u32(*v)) audio = *n;
    std::optional<std::uint32_t> subtitle;
    if (auto v = query_value(parsed, "s")) subtitle = conversion::parse_u32(*v);

    const std::string session = conversion::new_session_id();
    std::optional<std::filesystem::path> side_file;
    if (subtitle) side_file = conversion::subtitle_side_path(session);

    const auto program = remux::find_ffmpeg();
    if (!program) {
        log_line("remux: ffmpeg is missing from the app");
        answer_text(*req, 501, conversion::kNoConverter);
        return;
    }

    std::optional<std::uint32_t> limit;
    if (auto v = query_value(parsed, "p")) limit = conversion::parse_u32(*v);
    bool ends_ready;
    if (limit && *limit >= 3) {
        ends::warm_ends(*url);
        ends_ready = ends::wait_for_ends(*url, seconds(3));
    } else {
        ends_ready = ends::ends_lookup(*url) != nullptr;
    }

    // FFmpeg reads through the helper's own proxy, so the film's start and
    // end come from the ends cache and every request is paced. Its requests
    // name this conversion: an account that allows one connection at a time
    // gets a connection group for it, which takes the account's connection
    // from the stream before and holds every provider connection FFmpeg makes.
    std::string input = "http://" + host + proxy_prefix + "?url=";
    platform::url::form_encode_append(input, *url);
    input += "&session=" + session;
    std::shared_ptr<platform::http_client::ConnectionGroup> group;
    if (limit && *limit == 1) group = open_single_stream(*url, session);
    // What the provider did to FFmpeg's reads: FFmpeg reads on past a
    // refused or broken one, so its output alone would pass a film with a
    // hole for a whole one.
    const auto reads = watch_stream_reads(session);
    // Taken over by the account's next stream: this one ends, and nothing
    // that follows is the film's failure.
    const auto taken_over = [group] { return group && group->retired(); };
    // (Without a group nothing can take it over, and nothing needs asking.)
    std::function<bool()> superseded;
    if (group) superseded = taken_over;
    const auto read_failure_text = [&reads] { return server::redact_text(reads->failure().value_or("")); };
    // A provider that still counted the account's previous connection when
    // the helper stopped waiting for it: FFmpeg's further reads would wait
    // as long again, and the page is told at once.
    const auto previous_counted = [reads] {
        return reads->failure().value_or("").find(kPreviousConnectionNote) != std::string::npos;
    };
    const std::function<bool()> stop_before_head = [taken_over, previous_counted] {
        return taken_over() || previous_counted();
    };
    // The page's sentence for a conversion whose read failed: the
    // provider's refusal as the built-in converter tells it, else that the
    // film could not be converted (which plays an MP4 directly).
    const auto refused_answer = [&reads] {
        const auto sentence = conversion::refusal_sentence(reads->failure().value_or(""));
        return sentence.value_or(std::string(conversion::kNotConverted));
    };

    // A page that left while the ends were awaited gets no FFmpeg.
    if (req->client_left()) {
        req->abandon();
        return;
    }

    const auto started = steady_clock::now();
    auto spawned =
        platform::spawn_piped(program->string(), remux::ffmpeg_arguments(start, audio, subtitle, input, side_file));
    if (!spawned) {
        log_line("remux: could not start ffmpeg: " + spawned.error().message);
        answer_text(*req, 500, conversion::kConverterDidNotStart);
        return;
    }
    auto body = std::make_unique<remux::RemuxBody>();
    body->child = std::move(spawned->process);
    body->out = std::move(spawned->out);
    body->side_file = side_file;
    body->group = group;

    auto log = std::make_shared<util::Guarded<remux::FfmpegLog>>();
    log->lock()->input = input;
    auto err_fd = std::make_shared<platform::UniqueFd>(std::move(spawned->err));
    if (!platform::spawn_detached([log, err_fd] { remux::ffmpeg_log_reader(log, std::move(*err_fd)); })) {
        // Nobody would drain FFmpeg's messages, and it would stall on them.
        body.reset();
        log_line("remux: could not start ffmpeg: no thread for its messages");
        answer_text(*req, 500, conversion::kConverterDidNotStart);
        return;
    }

    // The page may leave while FFmpeg still waits for the provider: its
    // connection is watched from here on, and FFmpeg stopped when it closes.
    auto head = remux::read_movie_header(body->out.get(), req.get(), stop_before_head);
    if (!head) {
        (void)body->child.kill();
        (void)body->child.wait();
        if (taken_over() || (head.error().kind == util::ErrorKind::Interrupted && !previous_counted())) {
            // Nobody waits for this answer: no status at all, least of all
            // one that would call the film unplayable.
            req->abandon();
            return;
        }
        wait_for_reader(log);
        const std::string tail =
            previous_counted() ? "a read of the film failed: " + read_failure_text() : ffmpeg_tail_for_log(log);
        body.reset();
        log_line("remux: no video from " + redact_url(*url) + " \xE2\x80\x94 " +
                 remux::first_chars(tail, remux::kFailureTextChars));
        answer_text(*req, 415, refused_answer());
        return;
    }
    // A read refused before the movie header: FFmpeg went on from where it
    // stood, so what follows is not the film from its start.
    if (reads->failure() && !taken_over()) {
        body.reset();
        log_line("remux: no video from " + redact_url(*url) + " \xE2\x80\x94 a read of the film failed: " +
                 remux::first_chars(read_failure_text(), remux::kFailureTextChars));
        answer_text(*req, 415, refused_answer());
        return;
    }
    body->head = std::move(*head);

    std::vector<std::string> codec_list;
    remux::moov_codec_strings(body->head, 0, body->head.size(), codec_list);
    std::string codecs;
    for (const auto& c : codec_list) {
        if (!codecs.empty()) codecs += ',';
        codecs += c;
    }

    for (int round = 0; round < 50; ++round) {
        {
            auto lock = log->lock();
            if (lock.marked() || lock->header_done) break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::optional<double> duration;
    std::optional<std::vector<std::string>> header_lines;
    {
        auto lock = log->lock();
        if (!lock.marked()) {
            duration = lock->duration;
            header_lines = lock->header_lines;
        }
    }
    const std::string tracks = header_lines ? remux::ffmpeg_tracks_json(*header_lines) : "{}";

    const auto ready_ms = duration_cast<milliseconds>(steady_clock::now() - started).count();
    log_line("remux: " + redact_url(*url) + " from " + conversion::fixed_decimals(start, 0) + " s, " + codecs +
             ", ready in " + std::to_string(ready_ms) + " ms" + (ends_ready ? "" : " (ends not in memory)"));

    auto writer = req->respond_stream(200, conversion::success_headers(codecs, tracks, session, duration));
    if (!writer) return;  // the body's teardown stops FFmpeg
    // A HEAD request has had all it gets: nobody would read the film.
    if (req->method() == "HEAD") {
        writer->finish();
        return;
    }
    // A read that fails from here on is told once FFmpeg has ended: it may
    // have failed on its own too, and say best why, or have gone on from
    // where the read stopped.
    const StreamEnd end = pass_body(*body, *writer, *req, superseded);
    // Taken over, or the page left: nobody to tell.
    if (end == StreamEnd::ClientGone || taken_over()) {
        writer->abort();
        return;
    }
    // The answer looks complete only when FFmpeg got to the film's end from
    // reads that all went through; else it is cut short, as the proxy cuts a
    // broken provider answer, so the page does not take a part for the whole.
    const bool ffmpeg_gave_up = end == StreamEnd::OutputFailed || ffmpeg_failed(*body, log);
    // A read broken off whose byte no later read of FFmpeg passed again
    // left a hole; one it went on from, or read over anew, left none.
    reads->note_end();
    if (ffmpeg_gave_up || reads->failure()) {
        writer->abort();
        const std::string why = ffmpeg_gave_up ? remux::last_lines(ffmpeg_tail_for_log(log), remux::kFailureTextChars)
                                               : "a read of the film failed: " + remux::first_chars(read_failure_text(), remux::kFailureTextChars);
        log_line("remux: conversion of " + redact_url(*url) + " failed \xE2\x80\x94 " + why);
        return;
    }
    writer->finish();
}

}  // namespace server
