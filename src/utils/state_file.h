#pragma once
// Writing a small file so that a reader, a crash or a power loss sees either the old or the new
// content, never a mix: a new file in the same folder under a name nobody can have planted
// (mkostemp: a link or a FIFO put there is never followed or opened), mode 0644, fsync, rename
// over the target (which replaces the name, never what a link there points at), then fsync of
// the folder so the rename itself is on disk. No temporary file stays behind.
#include <string>

namespace kelp6 {

// Empty on success, else what failed ("PATH: reason"); the temporary file is removed then.
std::string writeFileDurably(const std::string& path, const std::string& text);

// The same without either fsync: readers never see a torn file, but after a crash of the
// machine the old content or an empty file may be there. For files remade at every start.
std::string writeFileAtomically(const std::string& path, const std::string& text);

// rename(from, to) and fsync of their folder. Empty on success, else what failed.
std::string renameDurably(const std::string& from, const std::string& to);

} // namespace kelp6
