#pragma once
// A temporary folder for one test, removed with what it holds.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelp6::test {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/kelp6-test-XXXXXX";
        if (const char* made = ::mkdtemp(tmpl)) path = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

} // namespace kelp6::test
