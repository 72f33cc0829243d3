#pragma once
// What keeps the feeder resident and supplied, whatever the machine does around it: its code
// locked in memory, the start-up's code given back, and limits that a bus client cannot use up.

namespace kelp6::service {

// Raises the descriptors' soft limit to the hard one, and has the allocator give large blocks
// back whole. Before any thread starts.
void holdOwnResources();
// Locks the feeder's code in memory as it is used; true when locked. Before any thread starts.
bool lockMemory();
// Drops the start-up's code from the resident set (relocking what comes back when `relock`).
void dropStartupCode(bool relock);

} // namespace kelp6::service
