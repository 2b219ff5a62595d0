#include "server/folder_check.hpp"

#include <filesystem>
#include <system_error>

#include "core/json_writer.hpp"
#include "media/discovery.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
std::string error_answer(std::string const& text) { return JsonObject(JsonText::ascii).add("error", text).str(); }
} // namespace

std::optional<std::string> folder_refusal(std::string const& dir) {
    if (dir.empty()) return error_answer("Папка не найдена");
    std::string const folder = folder_path(dir);
    std::error_code ec;
    auto const status = std::filesystem::status(to_native(folder), ec);
    if (std::filesystem::is_regular_file(status)) return error_answer("Это файл, а не папка");
    if (!std::filesystem::is_directory(status)) return error_answer("Папка не найдена");
    // The listing tests the folder exactly as it is given, so the same text is tested here.
    if (char const* word = excluding_word(folder))
        return error_answer(std::string("Папка не просматривается: в её пути есть «") + word + "»");
    return std::nullopt;
}
} // namespace klipsor
