#include "engine/encode.hpp"

#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "os/env.hpp"
#include "os/file_ops.hpp"
#include "core/job_state.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "core/work_dirs.hpp"
#include "engine/replace.hpp"
#include "os/tree_files.hpp"

namespace klipsor {
namespace fs = std::filesystem;

namespace {
// A failure of one of the guarded steps, with the file it refers to and the step it happened in.
struct StepFailure : std::runtime_error {
    StepFailure(std::string const& what, std::string file, std::string step)
        : std::runtime_error(what), filename(std::move(file)), step(std::move(step)) {}
    std::string filename;
    std::string step;
};


std::string quoted_or_none(std::optional<std::string> const& v) { return v ? "'" + *v + "'" : "нет"; }

void set_phase(char const* phase) {
    std::scoped_lock lock(LOCK);
    STATE.phase = phase;
}

// Whether a failed encode ran out of space for its output. ffmpeg names the cause in its error
// text, but that text goes to err.txt on the same full drive and may be lost with it; so an output
// that was begun on a drive with next to nothing left (the partial output still in place) counts
// too. The bound leaves room for the last thing a failing muxer tried to write: an MP4's index,
// written at the end, reaches a few MB for a long video.
constexpr std::uintmax_t NEARLY_FULL_BYTES = 16u << 20;
bool output_lacked_space(std::string const& output, std::string const& error_text) {
    if (error_text.find("No space left on device") != std::string::npos) return true;
    std::error_code ec;
    if (!fs::exists(to_native(output), ec)) return false;
    auto const room = free_space_bytes(dir_name(output));
    return room && *room < NEARLY_FULL_BYTES;
}

// Whether the work directory's drive holds the copy and, beside it, the output: the video at its
// bitrate cap with one Mbit/s more for the audio and the rate control's overshoot, and the bound
// above. A drive that cannot be asked is taken to have room; the copy then finds out.
bool room_for_copy_and_output(EncodeInput const& in, std::string const& work_dir) {
    auto const room = free_space_bytes(work_dir);
    if (!room) return true;
    double const output = (in.bitrate + 1) * 1e6 / 8 * std::max(in.duration, 0.0);
    return static_cast<double>(*room) >= static_cast<double>(in.size) + output + NEARLY_FULL_BYTES;
}

// What the encoder reads: the work copy, made whenever there is room for it and for the output
// beside it. Otherwise, or when the copy runs out of space, the original is read where it lies:
// ffmpeg opens its input for reading only, and the replacement checks that the original is still
// the file this encode began with. A partial copy goes first, so that its space is free for the
// output. The absolute path keeps ffmpeg from taking any part of the name for a protocol.
std::string encoder_input(EncodeInput const& in, ReadOnlyFile& source, std::string const& copy) {
    if (room_for_copy_and_output(in, dir_name(copy))) {
        FileResult const c = copy_content(source, in.original, copy);
        if (c.ok) return copy;
        if (!c.no_space) throw StepFailure(c.error, c.filename, "копирование");
        std::error_code ec;
        fs::remove(to_native(copy), ec);
    }
    logline("нет места для рабочей копии '" + base_name(in.original) + "': кодировщик читает оригинал на месте");
    std::error_code ec;
    fs::path const absolute = fs::absolute(to_native(in.original), ec);
    return ec ? in.original : to_utf8(absolute);
}

std::string read_error_text(std::string const& err_path) {
    std::error_code ec;
    if (!fs::is_regular_file(to_native(err_path), ec)) return "";
    std::ifstream in(to_native(err_path), std::ios::binary);
    if (!in) return "";
    std::string const raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return first_chars(trim_space(drop_invalid_utf8(raw)), 200);
}
} // namespace

std::string work_ext(std::string const& original) {
    std::string const name = base_name(original);
    auto const dot = name.rfind('.');
    if (dot == std::string::npos) return "mp4";
    return ascii_lower(name.substr(dot + 1));
}

std::string pixel_format_for(std::string const& probed, bool bit10) {
    return bit10 && probed.find("10") != std::string::npos ? "yuv420p10le" : "yuv420p";
}

double progress_pct(std::string const& line, double duration) {
    if (line == "progress=end") return 100.0;
    if (!line.starts_with("out_time=")) return -1;
    std::string const value = line.substr(line.find('=') + 1);
    auto const c1 = value.find(':');
    auto const c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
    if (c2 == std::string::npos || value.find(':', c2 + 1) != std::string::npos) return -1;
    auto const h = parse_integer(value.substr(0, c1));
    auto const m = parse_integer(value.substr(c1 + 1, c2 - c1 - 1));
    auto const s = parse_real(value.substr(c2 + 1));
    if (!h || !m || !s) return -1;
    double const position = static_cast<double>(*h) * 3600 + static_cast<double>(*m) * 60 + *s;
    if (duration <= 0) return 0.0;
    return std::min(99.0, position / duration * 100.0);
}

bool duration_matches(double original, double produced) {
    return original <= 0 || std::fabs(produced - original) / original < 0.03;
}

bool video_duration_kept(double original_video, std::string const& output) {
    return original_video <= 0 || duration_matches(original_video, video_stream_duration(output));
}

namespace {
// A new work directory inside `base`; "" and `error` set when it cannot be made.
std::string make_work_dir(std::string const& base, std::string* error) { return make_live_dir(base, WORK_DIR_PREFIX, error); }

// The work files are made empty and private before anything writes them: the copy, the encoder's
// output and its error text are the user's own video and must not be readable by others.
void create_work_file(std::string const& path, char const* step) {
    std::error_code ec;
    if (!create_private_file(path, ec)) throw StepFailure(error_text(ec), path, step);
}

void begin_encoding(EncodeInput const& in) {
    std::scoped_lock lock(LOCK);
    STATE.phase = "кодирование";
    STATE.cur_bytes = in.size;
}

// The original as opened from the job folder, and what kept it from being opened.
struct OpenedOriginal {
    std::unique_ptr<TreeDir> dir;
    std::unique_ptr<ReadOnlyFile> source;
    std::string error;
};

// The original is opened from the job folder without following a link in any part of its
// path, and its identity taken from that open file before any byte of it is read, so every
// later read is covered; the copy is read from the same descriptor.
OpenedOriginal open_original(EncodeInput const& in, EncodeResult& r) {
    OpenedOriginal o;
    std::string const root = in.folder.empty() ? (dir_name(in.original).empty() ? "." : dir_name(in.original))
                                               : folder_path(in.folder);
    std::string const rel = in.folder.empty() ? "." : relative_dir(in.folder, in.original);
    o.dir = TreeDir::open(root, rel, false, &o.error);
    o.source = o.dir ? o.dir->open_file(base_name(in.original), false, &o.error) : nullptr;
    auto const info = o.source ? open_file_info(o.source->native_handle()) : std::nullopt;
    if (info) r.original_identity = info->identity;
    return o;
}

// Whether the opened original is no longer the file the plan measured; the result says so.
bool changed_since_plan(EncodeInput const& in, OpenedOriginal const& o, EncodeResult& r) {
    if (!in.planned || (r.original_identity && same_in_folder(*r.original_identity, *in.planned))) return false;
    r.changed_since_plan = true;
    r.error = CHANGED_SINCE_PLAN_TEXT;
    logline("файл изменился после подсчёта '" + base_name(in.original) + "': " + (o.error.empty() ? in.original : o.error));
    return true;
}

// The names of one encode's files inside its work directory (the output's is in the result).
struct WorkFiles {
    std::string ext;
    std::string copy;
    std::string err;
};

// The work directory made and made the current one; none, with the result's error, when it cannot be.
std::optional<WorkFiles> make_work_files(EncodeInput const& in, std::string& error, EncodeResult& r) {
    r.work_dir = make_work_dir(WORKBASE ? *WORKBASE : temp_dir(), &error);
    if (r.work_dir.empty()) {
        r.error = "не удалось создать рабочую папку: " + error;
        return std::nullopt;
    }
    set_current_work(r.work_dir);
    WorkFiles files;
    files.ext = work_ext(in.original);
    files.copy = join_path(r.work_dir, "in." + files.ext);
    r.output = join_path(r.work_dir, "out." + files.ext);
    files.err = join_path(r.work_dir, "err.txt");
    return files;
}

// The copy made, or the original to be read in place; the original is let go after it.
std::string prepare_input(EncodeInput const& in, OpenedOriginal& o, WorkFiles const& files, EncodeResult const& r) {
    if (!r.original_identity)
        throw StepFailure(o.error.empty() ? "не удалось прочитать сведения о файле" : o.error, in.original, "копирование");
    set_phase("копирование");
    create_work_file(files.copy, "копирование");  // private before a byte of the video is in it
    std::string const input = encoder_input(in, *o.source, files.copy);
    // Held no longer than the copy: on Windows an open folder cannot be renamed meanwhile.
    o.source.reset();
    o.dir.reset();
    return input;
}

std::shared_ptr<Process> start_encoder(EncodeInput const& in, std::string const& input, WorkFiles const& files,
                                       std::string const& output) {
    {
        std::scoped_lock lock(LOCK);
        STATE.phase = "сжатие";
        STATE.file_pct = 0.0;
    }
    std::string pix_fmt = "yuv420p";
    if (in.bit10) {
        auto const lines = probe_path(input, "stream=pix_fmt");
        pix_fmt = pixel_format_for(lines.empty() ? "" : lines.front(), true);
    }
    create_work_file(files.err, "err.txt");
    create_work_file(output, "запуск кодировщика");
    EncodeJob job;
    job.input = input;
    job.output = output;
    job.preset = in.preset;
    job.bitrate_mbps = in.bitrate;
    job.pix_fmt = pix_fmt;
    job.ext = files.ext;
    job.video_stream = in.streams.video_stream;
    job.quicktime_keys = in.streams.quicktime_keys;
    std::string start_error;
    std::shared_ptr<Process> proc(start_encode(job, files.err, &start_error).release());
    if (!proc) throw StepFailure(start_error, FFMPEG, "запуск кодировщика");
    return proc;
}

// Publication first, then the read of `paused` and `cancel`: a pause or a stop that came
// while the slot was empty is applied here (an encoder may print nothing for a long time,
// and the progress loop looks at `cancel` only after each line); one that comes later finds
// the encoder in the slot.
void take_encoder_slot(std::shared_ptr<Process> const& proc) {
    publish_encoder(proc);
    PauseDecision pause;
    bool stopped = false;
    {
        std::scoped_lock lock(LOCK);
        pause = read_paused();
        stopped = STATE.cancel;
    }
    apply_pause(pause);
    if (stopped) terminate_process(proc.get());
}

// The encoder's progress followed to its end, a stop applied; its exit status.
int run_with_progress(Process& proc, double duration) {
    std::string line;
    while (proc.read_line(line)) {
        double const pct = progress_pct(trim_space(line), duration);
        std::scoped_lock lock(LOCK);
        if (pct >= 0) STATE.file_pct = pct;
        if (STATE.cancel) {
            terminate_process(&proc);
            break;
        }
    }
    return proc.wait();
}

// The output kept only when the encoder succeeded and it has the original's length.
void verify_output(EncodeInput const& in, int status, EncodeResult& r) {
    std::error_code ec;
    auto const out_size = fs::is_regular_file(to_native(r.output), ec) ? fs::file_size(to_native(r.output), ec) : 0;
    if (status == 0 && !ec && out_size > 0) {
        r.new_size = out_size;
        auto const lines = probe_path(r.output, "format=duration");
        if (!lines.empty() && !lines.front().empty() && lines.front() != "N/A")
            r.new_duration = parse_real(lines.front()).value_or(0.0);
        r.ok = r.new_size > 0 && duration_matches(in.duration, r.new_duration) &&
               video_duration_kept(in.streams.video_duration, r.output);
    }
    // Not only after a failed run: an encoder whose writes were cut short may still end with
    // status 0 and leave a truncated output that fails the verification.
    if (!r.ok && output_lacked_space(r.output, r.error)) {
        r.no_space = true;
        if (r.error.empty()) r.error = NO_SPACE_TEXT;
    }
}

void record_failure(EncodeInput const& in, std::exception const& e, EncodeResult& r) {
    clear_encoder();
    auto const* step = dynamic_cast<StepFailure const*>(&e);
    auto const* fs_error = dynamic_cast<fs::filesystem_error const*>(&e);
    std::optional<std::string> filename;
    if (step && !step->filename.empty()) filename = step->filename;
    if (fs_error && !fs_error->path1().empty()) filename = to_utf8(fs_error->path1());
    std::string const trace = std::string("шаг: ") + (step ? step->step : "кодирование") + "; файл: " +
                              in.original + "; ошибка: " + e.what();
    r.ok = false;
    r.error = e.what();
    logline("ДИАГ encode EXC '" + base_name(in.original) + "': " + e.what() + "  filename=" + quoted_or_none(filename) +
            "  TMPDIR=" + quoted_or_none(env_get("TMPDIR")) + " work='" + r.work_dir + "'", first_chars(trace, 900));
}
} // namespace

EncodeResult encode_file(EncodeInput const& in) {
    EncodeResult r;
    begin_encoding(in);
    OpenedOriginal original = open_original(in, r);
    if (changed_since_plan(in, original, r)) return r;
    std::optional<WorkFiles> const files = make_work_files(in, original.error, r);
    if (!files) return r;
    try {
        std::string const input = prepare_input(in, original, *files, r);
        std::shared_ptr<Process> const proc = start_encoder(in, input, *files, r.output);
        take_encoder_slot(proc);
        int const status = run_with_progress(*proc, in.duration);
        clear_encoder();
        r.error = read_error_text(files->err);
        verify_output(in, status, r);
    } catch (std::exception const& e) {
        record_failure(in, e, r);
    }
    return r;
}
} // namespace klipsor
