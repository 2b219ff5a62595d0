// Prints the folder dialog script exactly as the program hands it to PowerShell, with no line end
// added, so that the test script can compile the script's C# type with a real C# compiler.
#include <cstdio>
#include <string>

#include "desktop/folder_picker.hpp"

int main() {
    std::string const& script = klipsor::folder_picker_script();
    return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
