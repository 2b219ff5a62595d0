// The job child of the engine's crash test: runs one whole job on the calling thread, so that a
// test can kill the process at any moment of it and look at what the disk holds.
//   kl_job FOLDER MODE BITRATE THRESHOLD PRESET
// The settings are settled from the environment as the program does (KL_LOG, TMPDIR for the data
// directory). Exits 0 when the job has ended, 2 on bad arguments.
// KL_JOB_END_AT_CHILD makes the process end at once, with no clean-up, right after it has created
// the child it names: "ffprobe" (the first probe), "ffmpeg" (the encoder) or
// "ffprobe-after-ffmpeg" (the first probe of the encoder's output); it then exits with status 9.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "engine/worker.hpp"

namespace {
template <class T> bool parse(std::string const& text, T& value) {
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string END_AT_CHILD;

std::string program_name(std::string const& path) {
    std::string name = klipsor::base_name(path);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

void end_at_child(std::vector<std::string> const& argv) {
    static bool encoder_seen = false;
    std::string const name = program_name(argv.front());
    bool const hit = name == END_AT_CHILD || (END_AT_CHILD == "ffprobe-after-ffmpeg" && encoder_seen && name == "ffprobe");
    if (name == "ffmpeg") encoder_seen = true;
    if (hit) std::_Exit(9);
}

int run(std::vector<std::string> const& a) {
    int bitrate = 0;
    double threshold = 0.0;
    if (a.size() != 6 || !parse(a[3], bitrate) || !parse(a[4], threshold)) {
        std::fputs("usage: kl_job FOLDER MODE BITRATE THRESHOLD PRESET\n", stderr);
        return 2;
    }
    klipsor::settle_settings(klipsor::program_file_path());
    if (auto const target = klipsor::env_get("KL_JOB_END_AT_CHILD")) {
        END_AT_CHILD = *target;
        klipsor::CHILD_CREATED_PROBE = end_at_child;
    }
    klipsor::worker(a[1], a[2], bitrate, threshold, a[5], false);
    return 0;
}
} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> a;
    for (int i = 0; i < argc; ++i) a.push_back(klipsor::narrow(argv[i]));
    return run(a);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
