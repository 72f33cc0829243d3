#include "utils/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp6 {
namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string syncFolder(const std::string& path) {
    const std::string dir = folderOf(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return dir + ": " + std::strerror(errno);
    const bool ok = ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    return ok ? std::string() : dir + ": fsync: " + std::strerror(e);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string replaceFile(const std::string& path, const std::string& text, bool durably) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string tmp = dir + "." + path.substr(dir.size()) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return folderOf(path) + ": " + std::strerror(errno);
    const bool written =
        ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && (!durably || ::fsync(fd) == 0);
    const int e = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(tmp.c_str());
        return tmp + ": " + std::strerror(written ? errno : e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string err = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return err;
    }
    return durably ? syncFolder(path) : std::string();
}

} // namespace

std::string writeFileDurably(const std::string& path, const std::string& text) {
    return replaceFile(path, text, true);
}

std::string writeFileAtomically(const std::string& path, const std::string& text) {
    return replaceFile(path, text, false);
}

std::string renameDurably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return from + ": " + std::strerror(errno);
    return syncFolder(to);
}

} // namespace kelp6
