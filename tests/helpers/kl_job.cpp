// The job child of the engine's crash test: runs one whole job on the calling thread, so that a
// test can kill the process at any moment of it and look at what the disk holds.
//   kl_job FOLDER MODE BITRATE THRESHOLD PRESET
// The settings are settled from the environment as the program does (KL_LOG, TMPDIR for the data
// directory). Exits 0 when the job has ended, 2 on bad arguments.
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "engine/worker.hpp"

namespace {
template <class T> bool parse(std::string const& text, T& value) {
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

int run(std::vector<std::string> const& a) {
    int bitrate = 0;
    double threshold = 0.0;
    if (a.size() != 6 || !parse(a[3], bitrate) || !parse(a[4], threshold)) {
        std::fputs("usage: kl_job FOLDER MODE BITRATE THRESHOLD PRESET\n", stderr);
        return 2;
    }
    klipsor::settle_settings(klipsor::program_file_path());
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
