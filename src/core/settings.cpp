#include "core/settings.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"

namespace klipsor {
bool WINDOW_SHELL = false;
bool IS_WINDOWS = false;
unsigned long CREATE_NO_WINDOW = 0;
std::string SOURCE_DIR;
std::string BUNDLE_DIR;
std::string ASSET_DIR;
std::string FFMPEG;
std::string FFPROBE;
bool SUSPENSION_SUPPORT = false;
std::string APPDATA;
std::string KL_LOG;
std::vector<std::string> VIDEO_EXT;
std::optional<std::string> WORKBASE;

namespace {
#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

std::string tool_setting(char const* variable, char const* name) {
    auto const v = env_get(variable);
    if (v && !v->empty()) return *v;
    return bundled_binary(name);
}

bool make_dirs(std::string const& path) {
    std::error_code ec;
    std::filesystem::create_directories(to_native(path), ec);
    return std::filesystem::is_directory(to_native(path), ec);
}
} // namespace

std::string bundled_binary(std::string const& name) {
    std::string const candidate = join_path(BUNDLE_DIR, IS_WINDOWS ? name + ".exe" : name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(to_native(candidate), ec)) return candidate;
    return name;
}

// Steps in the order the rest of the system relies on; each later one may use the earlier ones.
void settle_settings(std::string const& program_path) {
    // The window module sets WINDOW_SHELL itself when its shell loads; nothing is reported here.
    IS_WINDOWS = ON_WINDOWS;
    CREATE_NO_WINDOW = IS_WINDOWS ? 0x08000000UL : 0UL;
    SOURCE_DIR = dir_name(program_path.empty() ? program_file_path() : program_path);
    // The program is not packaged as a self-unpacking archive: its files lie beside it.
    BUNDLE_DIR = SOURCE_DIR;
    ASSET_DIR = join_path(BUNDLE_DIR, "assets");
    FFMPEG = tool_setting("FFMPEG_BIN", "ffmpeg");
    FFPROBE = tool_setting("FFPROBE_BIN", "ffprobe");
    SUSPENSION_SUPPORT = IS_WINDOWS && process_suspension_supported();
    if (IS_WINDOWS) {
        auto const base = env_get("LOCALAPPDATA");
        APPDATA = join_path(base ? *base : home_dir(), "Клипсор");
    } else {
        APPDATA = join_path(temp_dir(), "klipsor-windows-dev");
    }
    if (!make_dirs(APPDATA)) throw std::runtime_error("не удалось создать папку данных " + APPDATA);
    auto const log = env_get("KL_LOG");
    KL_LOG = log ? *log : join_path(APPDATA, "server.log");
    VIDEO_EXT = {".mp4", ".mov", ".m4v", ".mkv", ".avi", ".mts", ".m2ts", ".mpg", ".mpeg", ".wmv"};
    std::string const work = join_path(APPDATA, "work");
    WORKBASE = make_dirs(work) ? std::optional<std::string>(work) : std::nullopt;
}
} // namespace klipsor
