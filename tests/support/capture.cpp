/*
 * Points a descriptor at a temporary file for the object's lifetime, reads the text back from that
 * file, and at the end restores the descriptor and replays the text to it.
 */
#include "support/capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kelp6::test {

FdCapture::FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/kelp6-capture-XXXXXX";
    int tmp = ::mkstemp(tmpl);
    // Copied only now, because mkstemp fills in the X characters in place.
    path_ = tmpl;
    // Text already buffered must reach the old target before the switch, or it would land in the
    // capture.
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(tmp, fd_);
    ::close(tmp);
}

FdCapture::~FdCapture() {
    // Read before the descriptor is restored, so the flush in text() still goes to the file.
    const std::string captured = text();
    ::dup2(saved_, fd_);
    // Hand the text on, so test failures reported meanwhile stay visible.
    [[maybe_unused]] ssize_t n = ::write(fd_, captured.data(), captured.size());
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string FdCapture::text() const {
    std::fflush(nullptr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> FdCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> withoutStamps(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        out.push_back(l.size() >= 20 ? l.substr(20) : l);
    return out;
}

} // namespace kelp6::test
