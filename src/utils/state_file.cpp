/*
 * Reads and replaces small files by path, and reports failures as text that names the path. Both
 * write functions go through replaceFile(), which fills a temporary file beside the target and
 * renames it into place; the durable form also syncs the data before the rename and the folder
 * after it. Reading checks the kind of file once by name and again on the open descriptor. No
 * state is kept between calls, but errno is saved wherever a later call could change it.
 */
#include "utils/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp6 {
namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be passed to
// open().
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
    // Kept before close(), which may set errno itself.
    const int e = errno;
    ::close(fd);
    return ok ? std::string() : dir + ": fsync: " + std::strerror(e);
}

// write() may take only part of the text, so the loop goes on from `done`; a signal that
// interrupts it before any byte is written only causes a retry. Empty text succeeds without a
// write.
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
    // `dir` keeps its slash: "/a/b" gives the template "/a/.b.XXXXXX". Staying in the target's
    // folder keeps both names on one file system, which rename() needs.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string tmp = dir + "." + path.substr(dir.size()) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return folderOf(path) + ": " + std::strerror(errno);
    // mkostemp() creates the file with mode 0600, so other users could not read it without the
    // fchmod(). The fsync comes last, once all the data is written, and before the rename makes
    // the file visible.
    const bool written =
        ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && (!durably || ::fsync(fd) == 0);
    const int e = errno;
    // close() stands first in the condition so that it runs even when writing failed; otherwise
    // the descriptor would leak.
    if (::close(fd) != 0 || !written) {
        ::unlink(tmp.c_str());
        return tmp + ": " + std::strerror(written ? errno : e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The message is built before unlink(), which may change errno.
        const std::string err = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return err;
    }
    // The new content is already in place here, so an error from syncFolder() does not mean that
    // the old file is still there.
    return durably ? syncFolder(path) : std::string();
}

} // namespace

std::optional<std::string> readFileSafely(const std::string& path, std::string& why,
                                          ReadLimits limits) {
    const auto fail = [&](int e, const std::string& reason) -> std::optional<std::string> {
        why = path + ": " + reason;
        // Set last, since building the message may change errno.
        errno = e; // callers tell a missing file from others
        return std::nullopt;
    };
    struct stat st {};
    // Looking before opening matters because the open alone can block on a FIFO or have an effect
    // on a device. O_NONBLOCK below covers a FIFO that takes the name between the two calls.
    const int looked = limits.noFollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked != 0) return fail(errno, std::strerror(errno));
    if (limits.noFollow && S_ISLNK(st.st_mode)) return fail(ELOOP, "a symbolic link, not followed");
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                            (limits.noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return fail(errno, std::strerror(errno));
    std::string out;
    int err = 0;
    std::string reason;
    if (::fstat(fd, &st) != 0) { // what was opened may not be what stat saw
        err = errno;
        reason = std::strerror(err);
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        reason = "not a regular file";
    }
    char buf[4096];
    while (err == 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            reason = std::strerror(err);
        } else if (n == 0) {
            break;
        } else if (out.size() + static_cast<std::size_t>(n) > limits.cap) {
            err = EFBIG;
            reason = "larger than " + std::to_string(limits.cap / 1024) + " KiB";
        } else {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (err != 0) return fail(err, reason);
    return out;
}

// The index returned is that of the first byte of the bad sequence, not of the byte inside it that
// broke the rule. E2 82 AC is accepted: `cp` goes from 2 to 0x82 to 0x20AC, which is above the
// minimum of 0x800 for three bytes.
std::size_t utf8Fault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) return i;
        int more = 0;
        unsigned min = 0, cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return i;
        }
        // The text ends before the sequence does; the check also keeps the loop below inside
        // `text`.
        if (i + static_cast<std::size_t>(more) >= text.size()) return i;
        for (int k = 1; k <= more; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses longer forms than needed (C0 80 would give 0, below 0x80), values past the
        // Unicode range and the surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += static_cast<std::size_t>(more) + 1;
    }
    return std::string_view::npos;
}

std::string writeFileDurably(const std::string& path, const std::string& text) {
    return replaceFile(path, text, true);
}

std::string writeFileAtomically(const std::string& path, const std::string& text) {
    return replaceFile(path, text, false);
}

// Only the folder of `to` is synced, so both names should lie in the same folder.
std::string renameDurably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return from + ": " + std::strerror(errno);
    return syncFolder(to);
}

} // namespace kelp6
