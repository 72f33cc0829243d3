#pragma once
// Writing a small file so that a reader, a crash or a power loss sees either the old or the new
// content, never a mix: a new file in the same folder under a name nobody can have planted
// (mkostemp: a link or a FIFO put there is never followed or opened), mode 0644, fsync, rename
// over the target (which replaces the name, never what a link there points at), then fsync of
// the folder so the rename itself is on disk. No temporary file stays behind.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelp6 {

struct ReadLimits {
    std::size_t cap = 64 * 1024; // a larger file is refused, not cut
    bool noFollow = false;       // a symbolic link at the name is refused (our own folders)
};

// Reads a small regular file without waiting on whatever someone put at `path`: only a regular
// file is opened (a FIFO, socket, device node or folder is refused before and after the open),
// with O_NONBLOCK, O_CLOEXEC, O_NOCTTY and, with `noFollow`, O_NOFOLLOW. nullopt with `why`
// ("PATH: reason") and errno set when it cannot be had: ENOENT when nothing is there (a
// dangling link included), EINVAL when it is no regular file, EFBIG when over the cap, ELOOP
// for a refused link.
std::optional<std::string> readFileSafely(const std::string& path, std::string& why,
                                          ReadLimits limits = {});

// Where `text` stops being UTF-8 text (a NUL byte or a malformed sequence), or npos when it is
// all text: what a text file we read must be.
std::size_t utf8Fault(std::string_view text);

// Empty on success, else what failed ("PATH: reason"); the temporary file is removed then.
std::string writeFileDurably(const std::string& path, const std::string& text);

// The same without either fsync: readers never see a torn file, but after a crash of the
// machine the old content or an empty file may be there. For files remade at every start.
std::string writeFileAtomically(const std::string& path, const std::string& text);

// rename(from, to) and fsync of their folder. Empty on success, else what failed.
std::string renameDurably(const std::string& from, const std::string& to);

} // namespace kelp6
