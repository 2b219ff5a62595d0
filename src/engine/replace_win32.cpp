/*
 * Sends a file to the recycle bin through a PowerShell script, once why_no_recycle_bin has raised
 * no objection.
 */
#include "engine/replace.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "engine/recycle_bin.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace klipsor {
namespace fs = std::filesystem;

bool move_to_trash(std::string const& path) {
    if (!why_no_recycle_bin(path).empty()) return false;
    logline("в Корзину: '" + base_name(path) + "'");
    std::error_code ec;
    std::string const absolute = to_utf8(fs::absolute(to_native(path), ec));
    Launch l;
    l.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-Command", trash_script()};
    l.env_set = {{"KL_TRASH_PATH", ec ? path : absolute}};
    Captured const c = run_captured(l, std::chrono::seconds(120));
    if (!c.ran) {
        logline("Корзина не удалась для '" + base_name(path) + "': " + c.error);
        return false;
    }
    // Exit status 0 alone is not enough: the file must also be gone from its path, because
    // recycle_original's caller then renames the new file there.
    return c.exit_status == 0 && !fs::exists(to_native(path), ec);
}
} // namespace klipsor
