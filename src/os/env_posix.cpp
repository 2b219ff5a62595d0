/*
 * Works on the process environment through the C library and asks the system for the program, home
 * and temporary paths. home_dir reads HOME through env_get, so it sees a value set earlier by
 * env_put.
 */
#include "os/env.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace klipsor {
std::optional<std::string> env_get(std::string const& name) {
    char const* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void env_put(std::string const& name, std::string const& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void env_remove(std::string const& name) { ::unsetenv(name.c_str()); }

std::map<std::string, std::string> env_all() {
    std::map<std::string, std::string> out;
    // environ ends with a null pointer and can itself be null; both give a normal end of the loop.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // The split is at the first '=', so A=b=c becomes A and b=c.
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}
} // namespace klipsor

#include <filesystem>
#include <system_error>

namespace klipsor {
std::string program_file_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string home_dir() {
    if (auto h = env_get("HOME"); h && !h->empty()) return *h;
    // Reached when HOME is unset or empty.
    if (passwd const* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string user_id() { return std::to_string(::geteuid()); }

std::string temp_dir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}
} // namespace klipsor
