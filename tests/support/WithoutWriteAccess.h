// Runs a check in a child process that cannot write into a folder: as the user nobody when the
// tests run as root (whom no permission stops, as in many containers), else as the owner with
// the folder made read-only. The folder and its files are made readable for that first.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qz::test {

// `check` returns what went wrong, empty when nothing did. The result is that text, "skip: ..."
// when no such child could be had, or a text saying the child itself failed.
inline std::string WithoutWriteAccess(const std::filesystem::path& folder,
                                      const std::function<std::string()>& check) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        fs::permissions(e.path(), fs::perms(0644), ec);
    fs::permissions(folder, fs::perms(0755), ec);
    int fds[2];
    if (::pipe(fds) != 0) return "skip: no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "skip: no fork";
    if (child == 0) {
        ::close(fds[0]);
        std::string failure;
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) failure = "skip: no setuid";
        } else if (::chmod(folder.c_str(), 0555) != 0) {
            failure = "skip: no chmod";
        }
        if (failure.empty()) {
            try {
                failure = check();
            } catch (const std::exception& e) {
                failure = std::string("exception: ") + e.what();
            }
        }
        const ssize_t written = ::write(fds[1], failure.data(), failure.size());
        ::_exit(written == ssize_t(failure.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string failure;
    char buffer[512];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, std::size_t(got));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child process failed: " + failure;
    return failure;
}

} // namespace qz::test
