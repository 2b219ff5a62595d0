// A stand-in for an FFmpeg program that holds it at its start, so that a test can act while a
// job is known to be at that step. Run with the real program's arguments: it writes the file
// KL_GATE + ".waiting", waits until KL_GATE + ".open" exists, then runs KL_GATE_PROGRAM with them,
// passes its standard output on line by line and ends with its status. When KL_GATE_ONLY_WITH is
// set, only a run with an argument that holds that text is held; the others go on at once.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace {
int run(std::vector<std::string> const& args) {
    auto const gate = klipsor::env_get("KL_GATE");
    auto const program = klipsor::env_get("KL_GATE_PROGRAM");
    if (!gate || !program) return 90;
    auto const only_with = klipsor::env_get("KL_GATE_ONLY_WITH").value_or("");
    bool held = only_with.empty();
    for (size_t i = 1; i < args.size() && !held; ++i) held = args[i].find(only_with) != std::string::npos;
    if (held) {
        std::ofstream(klipsor::to_native(*gate + ".waiting")) << "held";
        std::error_code ec;
        while (!std::filesystem::exists(klipsor::to_native(*gate + ".open"), ec))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    klipsor::Launch launch;
    launch.argv = {*program};
    launch.argv.insert(launch.argv.end(), args.begin() + 1, args.end());
    launch.stdout_lines = true;
    launch.dies_with_us = true;
    auto child = klipsor::Process::start(launch);
    if (!child) return 91;
    for (std::string line; child->read_line(line);) {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return child->wait();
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
