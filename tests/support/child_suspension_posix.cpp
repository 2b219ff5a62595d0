/*
 * Takes the state letter after the seven characters "State:\t", so "State:\tT (stopped)" gives 1;
 * an unreadable file gives -1.
 */
#include "child_suspension.hpp"

#include <fstream>
#include <string>

namespace klipsor::test {
int suspend_count(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("State:\t") && line.size() > 7) return line[7] == 'T' ? 1 : 0;
    return -1;
}
} // namespace klipsor::test
