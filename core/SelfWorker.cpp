// Worker processes of this same program: spawn, handshake, stop.
//
// A worker is started with its role flag as its only argument, its socket on descriptor 3 and a
// random token in its environment. It takes the role only when descriptor 3 is a socket whose
// other end its parent created, and it answers with the token, which the parent checks before it
// sends any work. A command line alone never makes a worker.
#include "SelfWorker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qz {

namespace {

constexpr const char* TokenVariable = "QUANZOP_WORKER_TOKEN";
constexpr std::size_t TokenChars = 32;
constexpr int WorkerFd = 3;
constexpr int HeldSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::optional<std::string> newToken() {
    unsigned char bytes[TokenChars / 2];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    std::string hex;
    for (unsigned char b : bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool isToken(const char* text) {
    if (!text || std::strlen(text) != TokenChars) return false;
    for (const char* p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

[[noreturn]] void refuseByHand(const char* role) {
    std::fprintf(stderr,
                 "%s: %s is how the program starts its own worker processes, not an option\n",
                 program_invocation_short_name, role);
    std::fflush(stderr);
    _exit(2);
}

} // namespace

namespace {

// A worker started and not yet heard from.
struct Launched {
    SelfWorkerProcess Process;
    std::string Token;
};

std::optional<Launched> launch(const char* role) {
    const std::optional<std::string> token = newToken();
    if (!token) return std::nullopt;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    // The worker's end goes to its descriptor 3 (moved out of the way first, so that the dup2
    // always clears close-on-exec); every other descriptor closes on exec.
    const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    if (high < 0) {
        ::close(fds[0]);
        return std::nullopt;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, high, WorkerFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Held back from the worker until it has chosen to ignore them.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : HeldSignals)
        sigaddset(&held, sig);
    posix_spawnattr_setsigmask(&attr, &held);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    const std::string entry = std::string(TokenVariable) + "=" + *token;
    std::vector<char*> env;
    const std::size_t nameLength = std::strlen(TokenVariable);
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, TokenVariable, nameLength) != 0 || (*e)[nameLength] != '=')
            env.push_back(*e);
    env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("quanzop-worker"), const_cast<char*>(role), nullptr};

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(high);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    return Launched{{pid, fds[0]}, *token};
}

// A child that is no worker closes its end (or dies) without the token.
bool confirm(Launched& w) {
    std::string echo(TokenChars, '\0');
    if (ReceiveAll(w.Process.Fd, echo.data(), echo.size()) && echo == w.Token) return true;
    StopSelfWorker(w.Process);
    return false;
}

} // namespace

std::vector<SelfWorkerProcess> SpawnSelfWorkers(const char* role, unsigned count) {
    // All are started before any is waited for: their start-up runs side by side.
    std::vector<Launched> launched;
    for (unsigned i = 0; i < count; ++i) {
        std::optional<Launched> w = launch(role);
        if (!w) break;
        launched.push_back(std::move(*w));
    }
    std::vector<SelfWorkerProcess> workers;
    for (Launched& w : launched)
        if (confirm(w)) workers.push_back(w.Process);
    return workers;
}

std::optional<SelfWorkerProcess> SpawnSelfWorker(const char* role) {
    const std::vector<SelfWorkerProcess> one = SpawnSelfWorkers(role, 1);
    if (one.empty()) return std::nullopt;
    return one.front();
}

void StopSelfWorker(SelfWorkerProcess& w) {
    if (w.Fd < 0) return;
    ::kill(w.Pid, SIGKILL);
    ::close(w.Fd);
    w.Fd = -1;
    while (::waitpid(w.Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int AcceptSelfWorker(int argc, char** argv, const char* role) {
    if (argc < 2 || std::strcmp(argv[1], role) != 0) return -1;
    if (argc != 2) refuseByHand(role);
    // Die with the process that started us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* token = std::getenv(TokenVariable);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (!isToken(token) || getsockopt(WorkerFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.pid != getppid())
        refuseByHand(role);
    const std::string echo = token;
    unsetenv(TokenVariable);
    sigset_t held;
    sigemptyset(&held);
    for (int sig : HeldSignals) {
        std::signal(sig, SIG_IGN);
        sigaddset(&held, sig);
    }
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    if (!SendAll(WorkerFd, echo.data(), echo.size())) _exit(0);
    return WorkerFd;
}

bool SendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::send(fd, p, size, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

bool ReceiveAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t r = ::recv(fd, p, size, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        size -= static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace qz
