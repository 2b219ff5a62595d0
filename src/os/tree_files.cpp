#include "os/tree_files.hpp"

#include "os/paths.hpp"

namespace klipsor {
std::string TreeDir::at(std::string const& name) const { return join_path(path_, name); }

std::string TreeDir::free_name(std::string const& name, std::string* error) const {
    // A name is free only when the folder says plainly that nothing is there; any other answer
    // ends the search at once.
    auto const is_free = [&](std::string const& candidate) {
        auto const there = taken(candidate);
        if (!there && error) *error = "не удалось проверить имя: " + at(candidate);
        return there ? std::optional<bool>(!*there) : std::nullopt;
    };
    auto const free = is_free(name);
    if (!free) return "";
    if (*free) return name;
    auto const dot = name.rfind('.');
    std::string const stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string const ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2; n <= FREE_NAME_TRIES; ++n) {
        std::string const candidate = stem + " (" + std::to_string(n) + ")" + ext;
        auto const candidate_free = is_free(candidate);
        if (!candidate_free) return "";
        if (*candidate_free) return candidate;
    }
    if (error) *error = "все имена заняты: " + at(name);
    return "";
}
} // namespace klipsor
