#include "core/tools.hpp"

#include "core/settings.hpp"

namespace klipsor {
namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(std::string const& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Lines of a text that has been trimmed, so it starts and ends with no line end.
std::vector<std::string> split_lines(std::string const& text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t pos = 0;
    while (true) {
        size_t const nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
} // namespace

std::vector<std::string> version_query_args(std::string const& tool) { return {tool, "-version"}; }

Captured version_query(std::string const& tool, std::chrono::seconds timeout) {
    Launch launch;
    launch.argv = version_query_args(tool);
    return run_captured(launch, timeout);
}

std::vector<std::string> probe_path_args(std::string const& path, std::string const& entries) {
    return {FFPROBE, "-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", path};
}

std::vector<std::string> probe_path(std::string const& path, std::string const& entries) {
    try {
        Launch launch;
        launch.argv = probe_path_args(path, entries);
        Captured const c = run_captured(launch, std::chrono::seconds(60));
        if (!c.ran) return {};
        return split_lines(trim(c.out));
    } catch (std::exception const&) {
        return {};
    }
}

std::vector<std::string> encode_args(EncodeJob const& job) {
    std::vector<std::string> args = {
        FFMPEG,     "-nostdin", "-y",      "-hide_banner", "-loglevel", "error",     "-i",
        job.input,  "-map",     "0:v:0",   "-map",         "0:a:0?",    "-dn",       "-sn",
        "-c:v",     "libx264",  "-preset", job.preset,     "-crf",      "21",        "-maxrate",
        std::to_string(job.bitrate_mbps) + "M",            "-bufsize",  std::to_string(2 * job.bitrate_mbps) + "M",
        "-pix_fmt", job.pix_fmt, "-c:a",   "aac",          "-b:a",      "256k",
    };
    std::string const ext = lower_ascii(job.ext);
    if (ext == "mp4" || ext == "m4v" || ext == "mov") {
        args.push_back("-movflags");
        args.push_back("+faststart");
    }
    for (char const* a : {"-progress", "pipe:1", "-nostats"}) args.push_back(a);
    args.push_back(job.output);
    return args;
}

std::unique_ptr<Process> start_encode(EncodeJob const& job, std::string const& stderr_path, std::string* error) {
    try {
        Launch launch;
        launch.argv = encode_args(job);
        launch.stderr_path = stderr_path;
        launch.stdout_lines = true;
        return Process::start(launch, error);
    } catch (std::exception const& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}

std::vector<std::string> test_clip_args(std::string const& sample_path) {
    return {FFMPEG, "-y",      "-hide_banner", "-loglevel", "error",     "-f",       "lavfi",
            "-i",   "color=c=black:s=320x180:d=1", "-c:v",  "libx264",   "-pix_fmt", "yuv420p",
            sample_path};
}

Captured test_clip_run(std::string const& sample_path, std::chrono::seconds timeout) {
    Launch launch;
    launch.argv = test_clip_args(sample_path);
    return run_captured(launch, timeout);
}

std::string first_output_line(Captured const& c) {
    std::string const out = trim(c.out);
    auto const lines = split_lines(out.empty() ? trim(c.err) : out);
    return lines.empty() ? std::string() : lines.front();
}
} // namespace klipsor
