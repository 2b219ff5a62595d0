// The one check "/scan" and "/start" make of the chosen folder before they use it.
#pragma once
#include <optional>
#include <string>

namespace klipsor {
// The error answer for a folder that cannot be a job folder: none, a file, or one whose path holds
// a word that keeps the listing out of it; nullopt for a folder that can be used.
std::optional<std::string> folder_refusal(std::string const& dir);
} // namespace klipsor
