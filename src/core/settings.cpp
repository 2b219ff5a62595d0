#include "core/settings.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "os/env.hpp"
#include "os/file_ops.hpp"
#include "core/log.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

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

// Makes `path` (missing parents as usual, itself private) and tells whether it may hold our files.
bool make_private_dir(std::string const& path, std::string* why = nullptr) {
    std::error_code ec;
    std::filesystem::create_directories(to_native(dir_name(path)), ec);
    create_private_dir(path, ec);
    return private_dir_usable(path, why);
}

// The data directory outside Windows lies in a temporary directory that every local user may
// write to, so one found there is taken only when it is ours alone; else a private one of our own
// beside it, with the user id appended. `refused` tells why the first one was passed over.
std::string private_data_dir(std::string const& wanted, std::string& refused) {
    if (make_private_dir(wanted, &refused)) return wanted;
    std::string const own = wanted + "-" + user_id();
    std::string why;
    if (make_private_dir(own, &why)) return own;
    throw std::runtime_error("не удалось создать папку данных " + own + ": " + why);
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
    // WINDOW_SHELL is left to start-up, which asks window_available() once the settings are in.
    IS_WINDOWS = ON_WINDOWS;
    CREATE_NO_WINDOW = IS_WINDOWS ? 0x08000000UL : 0UL;
    SOURCE_DIR = dir_name(program_path.empty() ? program_file_path() : program_path);
    // The program is not packaged as a self-unpacking archive: its files lie beside it.
    BUNDLE_DIR = SOURCE_DIR;
    ASSET_DIR = join_path(BUNDLE_DIR, "assets");
    FFMPEG = tool_setting("FFMPEG_BIN", "ffmpeg");
    FFPROBE = tool_setting("FFPROBE_BIN", "ffprobe");
    SUSPENSION_SUPPORT = IS_WINDOWS && process_suspension_supported();
    std::string const shared_place = join_path(temp_dir(), "klipsor-windows-dev");
    std::string refused;
    if (IS_WINDOWS) {
        auto const base = env_get("LOCALAPPDATA");
        APPDATA = join_path(base ? *base : home_dir(), "Клипсор");
        if (!make_private_dir(APPDATA)) throw std::runtime_error("не удалось создать папку данных " + APPDATA);
    } else {
        APPDATA = private_data_dir(shared_place, refused);
    }
    auto const log = env_get("KL_LOG");
    KL_LOG = log ? *log : join_path(APPDATA, "server.log");
    if (APPDATA != shared_place && !IS_WINDOWS)
        logline("ВНИМАНИЕ: папка данных " + shared_place + " не используется (" + refused + "), данные в " + APPDATA);
    VIDEO_EXT = {".mp4", ".mov", ".m4v", ".mkv", ".avi", ".mts", ".m2ts", ".mpg", ".mpeg", ".wmv"};
    std::string const work = join_path(APPDATA, "work");
    WORKBASE = make_private_dir(work) ? std::optional<std::string>(work) : std::nullopt;
}
} // namespace klipsor
