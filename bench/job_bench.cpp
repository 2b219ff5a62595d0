// Job benchmark: the wall time of a whole job (worker in mode "overwrite", bitrate 4, preset
// medium) on three 1280x720 clips of 5 s, against running the same encode commands by hand one
// after another. The difference is what the job adds around the encoder: the copy into the work
// directory, the progress reading, the verification probe and the replacement.
//
// Usage: job_bench [work-folder]   (the clips are made there and removed afterwards)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "os/env.hpp"
#include "core/job_state.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "engine/worker.hpp"
#include "media/mp4_reader.hpp"

namespace fs = std::filesystem;
using namespace klipsor;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int BITRATE_MBPS = 4;
constexpr char const* PRESET = "medium";
constexpr int ROUNDS = 2;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool make_clip(std::string const& path, int tone_hz) {
    Launch l;
    l.argv = {FFMPEG, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc2=s=1280x720:d=5", "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone_hz) + ":duration=5",
              "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "aac", "-shortest", path};
    Captured const c = run_captured(l, std::chrono::seconds(300));
    return c.ran && c.exit_status == 0;
}

// One job over a fresh copy of the clips; false unless every clip was replaced.
bool job_round(std::vector<std::string> const& clips, std::string const& job_dir, double& seconds) {
    std::error_code ec;
    fs::remove_all(to_native(job_dir), ec);
    fs::create_directories(to_native(job_dir));
    for (auto const& c : clips) fs::copy_file(to_native(c), to_native(join_path(job_dir, base_name(c))));
    auto const t0 = Clock::now();
    worker(job_dir, "overwrite", BITRATE_MBPS, 1.0, PRESET, false);
    seconds = seconds_since(t0);
    std::scoped_lock lock(LOCK);
    return STATE.done == static_cast<long long>(clips.size());
}

// The job's encode commands, built the same way, run one after another.
bool bare_round(std::vector<std::string> const& clips, std::string const& out_dir, double& seconds) {
    std::error_code ec;
    fs::remove_all(to_native(out_dir), ec);
    fs::create_directories(to_native(out_dir));
    bool ok = true;
    auto const t0 = Clock::now();
    for (auto const& c : clips) {
        EncodeJob job;
        job.input = c;
        job.output = join_path(out_dir, base_name(c));
        job.preset = PRESET;
        job.bitrate_mbps = BITRATE_MBPS;
        job.ext = "mp4";
        Launch l;
        l.argv = encode_args(job);
        Captured const r = run_captured(l, std::chrono::seconds(600));
        ok = ok && r.ran && r.exit_status == 0;
    }
    seconds = seconds_since(t0);
    return ok;
}
} // namespace

int main(int argc, char** argv) {
    settle_settings(program_file_path());
    KL_LOG = "";
    std::string const base = argc > 1 ? argv[1] : join_path(temp_dir(), "klipsor_job_bench");
    std::error_code ec;
    fs::remove_all(to_native(base), ec);
    std::string const src = join_path(base, "clips");
    fs::create_directories(to_native(src));
    std::vector<std::string> clips;
    for (int i = 0; i < 3; ++i) {
        std::string const p = join_path(src, "clip" + std::to_string(i + 1) + ".mp4");
        if (!make_clip(p, 440 + 110 * i)) {
            std::fprintf(stderr, "could not make %s with %s\n", p.c_str(), FFMPEG.c_str());
            return 1;
        }
        clips.push_back(p);
    }
    FileInfo const info = file_info(clips[0]);
    std::printf("3 clips 1280x720, %.1f s, %.1f Mbit/s each; encode: preset %s, cap %d Mbit/s; best of %d rounds\n",
                info.duration, info.bitrate, PRESET, BITRATE_MBPS, ROUNDS);

    // Alternating rounds, so neither side gets the warmer cache or the cooler processor.
    double job_best = 1e9, bare_best = 1e9;
    bool ok = true;
    for (int round = 0; round < ROUNDS; ++round) {
        double job_s = 0, bare_s = 0;
        ok = job_round(clips, join_path(base, "job"), job_s) && ok;
        ok = bare_round(clips, join_path(base, "bare"), bare_s) && ok;
        std::printf("round %d: job %.3f s, bare %.3f s\n", round + 1, job_s, bare_s);
        job_best = std::min(job_best, job_s);
        bare_best = std::min(bare_best, bare_s);
    }
    std::printf("%-44s %10s %8s\n", "run (best of rounds)", "seconds", "ratio");
    std::printf("%-44s %10.3f %8.3f\n", "encode commands by hand, one after another", bare_best, 1.0);
    std::printf("%-44s %10.3f %8.3f\n", "worker, mode overwrite", job_best, job_best / bare_best);
    if (!ok) std::printf("WARNING: a round did not re-encode every clip; the times are not comparable\n");
    fs::remove_all(to_native(base), ec);
    return ok ? 0 : 1;
}
