// The process environment and the places the platform names (program file, home, temp), as UTF-8. Built from env_posix.cpp or env_win32.cpp
// (the Windows side reads the wide environment, since the narrow one is in the ANSI code page).
#pragma once
#include <map>
#include <optional>
#include <string>

namespace klipsor {
// The value of a variable; nullopt when it is not set (an empty value is returned as "").
std::optional<std::string> env_get(std::string const& name);
// Sets or replaces a variable of our own process; used by tests and nowhere else.
void env_put(std::string const& name, std::string const& value);
void env_remove(std::string const& name);
// The whole environment as name -> value, for building a child's environment.
std::map<std::string, std::string> env_all();

// The absolute path of the running program file.
std::string program_file_path();
// The user's home directory and the system's temporary directory, found the platform's usual way.
std::string home_dir();
std::string temp_dir();
// The user's numeric id as text on POSIX; "" on Windows, where it names nothing we use.
std::string user_id();
} // namespace klipsor
