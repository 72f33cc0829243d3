#pragma once
// What the simulated device received, as the tests of stops and sleep look at it: Stop timer,
// keep-alives and time syncs, counted from a frame on.
#include "sim.h"

#include <cstddef>

namespace kelp6::test {

inline bool isStop(const sim::Received& r) {
    return r.payload == Bytes{'S'};
}
inline bool isKeepAlive(const sim::Received& r) {
    return r.payload == Bytes{'U'};
}
inline bool isTimeSync(const sim::Received& r) {
    return r.payload.size() == 7 && r.payload[0] == 0x07;
}

// The frames from the `from`-th on that `pred` holds for.
template <class Pred>
std::size_t count(const sim::SimDevice& dev, Pred pred, std::size_t from = 0) {
    const auto got = dev.received();
    std::size_t n = 0;
    for (std::size_t i = from; i < got.size(); ++i)
        n += pred(got[i]);
    return n;
}

} // namespace kelp6::test
