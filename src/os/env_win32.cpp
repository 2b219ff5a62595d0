/*
 * Works on the wide Windows environment, converting names and values with widen and narrow on the
 * way in and out. The path functions depend on the lengths Windows returns, which also signal a
 * failure or a buffer that is too small.
 */
#include "os/env.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
std::optional<std::string> env_get(std::string const& name) {
    std::wstring const wname = widen(name);
    DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (need == 0) {
        // 0 means either "not set" or "set but empty"; only the error code tells them apart.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // need includes the terminating null and got does not: for the value abc they are 4 and 3, so
    // the resize below drops the null.
    std::wstring buf(need, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), need);
    buf.resize(got);
    return narrow(buf);
}

void env_put(std::string const& name, std::string const& value) {
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

// The null value pointer is what deletes the variable.
void env_remove(std::string const& name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

std::map<std::string, std::string> env_all() {
    std::map<std::string, std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    // The block is a run of null-terminated strings closed by an empty one, so each step passes a
    // string and its null.
    for (wchar_t const* p = block; *p; p += wcslen(p) + 1) {
        std::string entry = narrow(p);
        // Entries such as "=C:=C:\dir" (per-drive current directories) start with "=": skip them.
        auto eq = entry.find('=', 1);
        if (entry.empty() || entry[0] == '=' || eq == std::string::npos) continue;
        out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
    return out;
}
} // namespace klipsor

namespace klipsor {
std::string program_file_path() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return "";
        // A result equal to the buffer size means the path was cut off, so the buffer doubles,
        // from 260 to 520 and on, until the length is smaller.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string home_dir() {
    if (auto h = env_get("USERPROFILE"); h && !h->empty()) return *h;
    auto drive = env_get("HOMEDRIVE");
    auto path = env_get("HOMEPATH");
    if (drive && path) return *drive + *path;
    return "C:\\";
}

std::string temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    std::string out = narrow(std::wstring(buf, n));
    if (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
}
std::string user_id() { return ""; }
} // namespace klipsor
