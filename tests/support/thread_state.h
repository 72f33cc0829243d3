#pragma once
// For tests: whether a thread of this process sleeps in the kernel, as one that waits on a lock,
// a condition or a descriptor does.
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>

namespace kelp6 {

// True when the thread `tid` is in state S (0: not known yet, so false).
inline bool threadAsleep(pid_t tid) {
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t paren = text.rfind(')'); // the state follows the command's name
    return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'S';
}

} // namespace kelp6
