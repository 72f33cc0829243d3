#pragma once
// Writing a small state file so that a crash or power loss leaves either the old or the new
// content, never a mix: a temporary file in the same folder, fsync, rename over the target,
// then fsync of the folder so the rename itself is on disk.
#include <string>

namespace kelp6::health {

// Empty on success, else what failed ("PATH: reason"); the temporary file is removed then.
std::string writeFileDurably(const std::string& path, const std::string& text);

// rename(from, to) and fsync of their folder. Empty on success, else what failed.
std::string renameDurably(const std::string& from, const std::string& to);

} // namespace kelp6::health
