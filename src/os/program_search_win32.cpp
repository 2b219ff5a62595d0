#include "os/program_search.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
bool is_file(std::wstring const& path) {
    DWORD const a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
bool has_extension(std::string const& program) { return base_name(program).find('.') != std::string::npos; }
} // namespace

// CreateProcessW with a null application name takes the first word of the command line, appends
// ".exe" when it has no extension and, for a bare name, searches the folders SearchPathW
// searches by default.
bool program_found(std::string const& program) {
    if (program.empty()) return false;
    std::string const named = has_extension(program) ? program : program + ".exe";
    if (program.find_first_of("\\/:") != std::string::npos) return is_file(widen(named));
    wchar_t found[MAX_PATH];
    DWORD const n = SearchPathW(nullptr, widen(named).c_str(), nullptr, MAX_PATH, found, nullptr);
    return n > 0 && n < MAX_PATH && is_file(found);
}
} // namespace klipsor
