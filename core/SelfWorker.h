// Helper processes that are this same program started again in a given role (the ECM workers,
// the bounded primality test): spawned from a fresh image, connected by a socket, and told apart
// from a person's command line by a token that only their parent can hand them.
//
// Why a fresh image and not fork(): a fork of a process with threads may inherit a lock another
// thread held (the allocator's, say), and the child then hangs on its first allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace qz {

struct SelfWorkerProcess {
    pid_t Pid = -1;
    int Fd = -1; // the parent's end of the socket (close-on-exec)
};

// Starts this program as the worker `role` (a flag such as "--quanzop-ecm-worker"), and waits
// until it has taken its role. The worker's end of the socket is its descriptor 3; its standard
// input and output and its error output are /dev/null (GMP-ECM's library prints on them), and it
// ignores SIGINT, SIGTERM and SIGHUP, which are the parent's to decide. Nothing when the system
// refuses a process or the child does not answer as a worker.
std::optional<SelfWorkerProcess> SpawnSelfWorker(const char* role);
// Up to `count` workers at once, started side by side: those that took their role.
std::vector<SelfWorkerProcess> SpawnSelfWorkers(const char* role, unsigned count);

// Kills and reaps a worker and closes its socket; a worker with Fd < 0 is left alone.
void StopSelfWorker(SelfWorkerProcess& w);

// For a constructor that runs before main: -1 when argv does not name `role`; the worker's
// socket when the process was started by SpawnSelfWorker. A command line that names the role
// without such a parent (a person trying it) gets a usage message and exit status 2.
int AcceptSelfWorker(int argc, char** argv, const char* role);

// The whole buffer over a worker's socket, across interrupted calls and short transfers; false
// when the other end is gone.
bool SendAll(int fd, const void* data, std::size_t size);
bool ReceiveAll(int fd, void* data, std::size_t size);

} // namespace qz
