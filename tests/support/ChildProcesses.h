// The processes a given process has started and not yet reaped, read from /proc: what a test
// waits for before it kills a worker, and what must be gone afterwards.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace qz::test {

// The children of `parent` (zombies included), in no particular order.
std::vector<pid_t> childProcesses(pid_t parent);

// The signals a running process ignores (the SigIgn mask of /proc/PID/status); 0 when it is gone.
unsigned long long ignoredSignals(pid_t pid);

} // namespace qz::test
