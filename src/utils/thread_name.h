#pragma once
// Names the calling thread as `top -H`, ps and a debugger show it (at most 15 characters).
#include <pthread.h>

namespace kelp6 {

inline void nameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

} // namespace kelp6
