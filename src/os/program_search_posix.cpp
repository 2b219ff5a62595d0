#include "os/program_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace klipsor {
namespace {
bool runnable(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
} // namespace

// posix_spawnp's search: each entry of PATH in turn, an empty entry meaning the current folder;
// without PATH, glibc's default list.
bool program_found(std::string const& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return runnable(program);
    char const* const env = std::getenv("PATH");
    std::string_view const path = env ? env : "/bin:/usr/bin";
    for (size_t start = 0;;) {
        size_t const end = path.find(':', start);
        std::string candidate(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (candidate.empty()) candidate.push_back('.');
        candidate.push_back('/');
        candidate.append(program);
        if (runnable(candidate)) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}
} // namespace klipsor
