#pragma once
// A temporary folder for one test, removed with what it holds, and files read back whole.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelp6::test {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/kelp6-test-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) { // every path below would name a file in /
            std::perror("mkdtemp");
            std::abort();
        }
        path = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes `text` to `name` (folders made as needed); returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p) << text;
        return p;
    }

    std::string path;
};

// The whole text of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace kelp6::test
