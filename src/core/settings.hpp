// Process-wide settings taken from the environment and the program's location, settled once at
// start-up in a fixed order and only read afterwards.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace klipsor {
extern bool WINDOW_SHELL;          // the desktop window shell is usable (set by start-up from window_available())
extern bool IS_WINDOWS;
// 0x08000000 on Windows, 0 elsewhere. <windows.h> (also pulled in by Boost.Asio) defines a macro
// of this name with the same value; the declaration is shielded from it.
#pragma push_macro("CREATE_NO_WINDOW")
#undef CREATE_NO_WINDOW
extern unsigned long CREATE_NO_WINDOW;
#pragma pop_macro("CREATE_NO_WINDOW")
extern std::string SOURCE_DIR;     // directory of the program file
extern std::string BUNDLE_DIR;     // directory of the packaged files (assets, tool programs)
extern std::string ASSET_DIR;
extern std::string FFMPEG;
extern std::string FFPROBE;
extern bool SUSPENSION_SUPPORT;    // a whole process can be suspended (Windows: ntdll's functions)
extern std::string APPDATA;
extern std::string KL_LOG;         // "" switches the diagnostic log off
extern std::vector<std::string> VIDEO_EXT;
extern std::optional<std::string> WORKBASE; // nullopt when it could not be created

// Settles every setting in order. Throws std::runtime_error when APPDATA cannot be created,
// which ends start-up. `program_path` is the program file (argv[0] resolved by the caller).
void settle_settings(std::string const& program_path);

// BUNDLE_DIR joined with name (+ ".exe" on Windows) when that is a regular file, else the bare name.
std::string bundled_binary(std::string const& name);
} // namespace klipsor
