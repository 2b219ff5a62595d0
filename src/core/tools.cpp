#include "core/tools.hpp"

#include "os/paths.hpp"

#include "core/settings.hpp"

namespace klipsor {
namespace {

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

} // namespace

std::vector<std::string> version_query_args(std::string const& tool) { return {tool, "-version"}; }

Captured version_query(std::string const& tool, std::chrono::seconds timeout) {
    Launch launch;
    launch.argv = version_query_args(tool);
    launch.dies_with_us = true;
    return run_captured(launch, timeout);
}

std::vector<std::string> probe_path_args(std::string const& path, std::string const& entries) {
    return {FFPROBE, "-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", path};
}

std::vector<std::string> probe_path(std::string const& path, std::string const& entries) {
    try {
        Launch launch;
        launch.argv = probe_path_args(path, entries);
        launch.dies_with_us = true;
        Captured const c = run_captured(launch, std::chrono::seconds(60));
        if (!c.ran) return {};
        return split_lines(trim_space(c.out));
    } catch (std::exception const&) {
        return {};
    }
}

std::vector<std::string> stream_query_args(std::string const& path) {
    return {FFPROBE, "-v", "error", "-show_entries",
            "stream=index,codec_type,codec_name,codec_tag_string,duration:stream_disposition=attached_pic:format_tags", "-of", "json", path};
}

Captured stream_query(std::string const& path) {
    try {
        Launch launch;
        launch.argv = stream_query_args(path);
        launch.dies_with_us = true;
        return run_captured(launch, std::chrono::seconds(60));
    } catch (std::exception const& e) {
        Captured c;
        c.error = e.what();
        return c;
    }
}

// Besides the video, every audio track and the subtitles (text only: the stream plan leaves a file
// with any other kind alone) are mapped, and the container's tags are mapped explicitly: without
// -map_metadata ffmpeg copies them but leaves out creation_time. Stream tags (languages) follow
// their streams. Chapters are copied by default. QuickTime keys are written back only with
// use_metadata_tags, which also moves the other tags into that form, so it is given only to
// originals that hold such keys.
std::vector<std::string> encode_args(EncodeJob const& job) {
    std::string const video = job.video_stream >= 0 ? "0:" + std::to_string(job.video_stream) : "0:V:0";
    std::string const ext = ascii_lower(job.ext);
    bool const mp4_family = ext == "mp4" || ext == "m4v" || ext == "mov";
    std::vector<std::string> args = {
        FFMPEG,     "-nostdin", "-y",      "-hide_banner", "-loglevel", "error",     "-i",
        job.input,  "-map",     video,     "-map",         "0:a?",      "-map",      "0:s?",
        "-map_metadata", "0",   "-dn",
        "-c:v",     "libx264",  "-preset", job.preset,     "-crf",      "21",        "-maxrate",
        std::to_string(job.bitrate_mbps) + "M",            "-bufsize",  std::to_string(2 * job.bitrate_mbps) + "M",
        "-pix_fmt", job.pix_fmt, "-c:a",   "aac",          "-b:a",      "256k",
        "-c:s",     mp4_family ? "mov_text" : "copy",
    };
    if (mp4_family) {
        args.push_back("-movflags");
        args.push_back(job.quicktime_keys ? "+faststart+use_metadata_tags" : "+faststart");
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
        launch.dies_with_us = true;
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
    launch.dies_with_us = true;
    return run_captured(launch, timeout);
}

std::string first_output_line(Captured const& c) {
    std::string const out = trim_space(c.out);
    auto const lines = split_lines(out.empty() ? trim_space(c.err) : out);
    return lines.empty() ? std::string() : lines.front();
}
} // namespace klipsor
