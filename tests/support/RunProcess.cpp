// Runs a program with pipes on all three standard streams.
#include "RunProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {

// Forks, runs the program in the child with its three streams on pipes, and in one poll loop feeds
// the input while collecting both outputs. Serving the pipes together matters: a child blocked on
// a full output pipe stops reading its input, and both sides would wait for ever. Once both
// outputs have ended, the child is reaped and its status returned.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails: the caller sees status 127, and _exit skips the exit
        // handlers inherited from the parent.
        _exit(127);
    }
    close(in[0]);
    // While the parent held a write end itself, read would never report the end of that output.
    close(out[1]);
    close(err[1]);
    // Writing to a child that has closed its input then fails with an error instead of killing
    // this process.
    signal(SIGPIPE, SIG_IGN);
    // A write takes what fits and returns, so the loop gets back to reading.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    ProcessResult r;
    std::size_t written = 0;
    int inFd = in[1];
    // A child that reads to the end of its input must see that end at once.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        const int n = poll(fds, inFd >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? outOpen : errOpen;
            if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                open = false;
                close(fds[i].fd);
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    if (inFd >= 0) close(inFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11 gives 128 + 11 = 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace qz::test
