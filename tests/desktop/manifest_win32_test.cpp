// The manifest the system reads when it starts klipsor.exe.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "os/paths.hpp"
#include "test_support.hpp"

namespace klipsor {
TEST(ProgramManifest, DeclaresTheProgramLongPathAwareAndRunAsItsUser) {
    HMODULE const program = LoadLibraryExW(widen(test::program_path()).c_str(), nullptr,
                                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << test::program_path();
    // Resource 1 of type RT_MANIFEST is the one read at process creation.
    HRSRC const found = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    HGLOBAL const loaded = LoadResource(program, found);
    std::string const manifest(static_cast<char const*>(LockResource(loaded)), SizeofResource(program, found));
    FreeLibrary(program);
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"),
              std::string::npos) << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
}
} // namespace klipsor
