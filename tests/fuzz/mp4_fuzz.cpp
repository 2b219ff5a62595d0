// Fuzz target for the MP4 box reader: the bytes become a file, which is measured as a scan would.
// Build: cmake -DKLIPSOR_FUZZ=ON with clang (see scripts/test.sh).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "media/mp4_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static std::string const path = [] {
        char const* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/klipsor_fuzz_" + std::to_string(::getpid()) + ".mp4";
    }();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    klipsor::FileInfo const info = klipsor::file_info(path);
    // A duration is never negative, and a bitrate exists only with a positive duration.
    if (info.duration < 0 || (info.duration <= 0 && info.bitrate != 0)) __builtin_trap();
    return 0;
}
