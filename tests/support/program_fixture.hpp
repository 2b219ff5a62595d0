// The real program started as a child: a copy of it with its own assets in the test's folder, its
// data area and log there too, in browser mode with no browser to open.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/process.hpp"
#include "test_support.hpp"

namespace klipsor::test {
class ProgramTest : public TempDirTest {
protected:
    void SetUp() override;
    void page(std::string const& bytes);  // replaces the copy's control page
    std::string log() const;
    bool log_has(std::string const& text) const;
    std::map<std::string, std::string> env(std::string const& port) const;
    std::unique_ptr<Process> start(std::map<std::string, std::string> const& e, std::vector<std::string> args = {});
    // The data area's work base that the program started with env() uses.
    std::string work_base() const;

    std::string program;
    std::string log_path;
};
} // namespace klipsor::test
