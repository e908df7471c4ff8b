// Background programs for tests that act on a run in its middle.
#include "Background.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qz::test {

namespace {

std::string readWhole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 =
// 137.
int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& folder, int tag, bool ownGroup,
                       const std::string& input)
    : out_(folder / ("out" + std::to_string(tag))), err_(folder / ("err" + std::to_string(tag))),
      ownGroup_(ownGroup) {
    // Without input the child reads end of file at once instead of sharing the test's own standard
    // input.
    const std::filesystem::path inFile =
        input.empty() ? std::filesystem::path("/dev/null") : folder / ("in" + std::to_string(tag));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child opens it.
    if (!input.empty()) std::ofstream(inFile, std::ios::binary) << input;
    pid_ = fork();
    if (pid_ == 0) {
        // Makes the child leader of a group whose id is its own pid, which is why -pid_ later
        // addresses the whole group.
        if (ownGroup) setpgid(0, 0);
        const int in = open(inFile.c_str(), O_RDONLY);
        const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process; 127 is the shell's status for a command that cannot be run.
        _exit(127);
    }
    if (ownGroup) setpgid(pid_, pid_); // either side may get there first
}

Background::~Background() {
    // A set status_ means the child was already reaped and its pid may belong to another process,
    // so nothing is killed then. Otherwise the waitpid after SIGKILL keeps a zombie from staying
    // behind.
    if (pid_ > 0 && !status_) {
        kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Background::running() {
    if (status_) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child lives. Once it has ended, this call reaps it,
    // so the status must be kept here for wait().
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decodeStatus(status);
        return false;
    }
    return true;
}

bool Background::waitFor(const std::function<bool()>& reached) {
    for (;;) {
        if (reached()) return true;
        // Once it has ended, one more look: the state may have come with its last output.
        if (!running()) return reached();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Background::waitForErr(const std::function<bool(const std::string&)>& reached) {
    // The error file is read afresh from its start at each poll, so `reached` sees everything
    // printed so far.
    return waitFor([&] { return reached(err()); });
}

bool Background::waitForErr(const std::string& text) {
    return waitForErr([&](const std::string& e) { return e.find(text) != std::string::npos; });
}

void Background::signal(int sig) const {
    if (!status_) kill(pid_, sig);
}

void Background::signalGroup(int sig) const {
    if (!status_) kill(ownGroup_ ? -pid_ : pid_, sig);
}

int Background::wait() {
    // A child can be reaped only once; later calls, or one after running() saw the end, return the
    // stored status.
    if (!status_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = decodeStatus(status);
    }
    return *status_;
}

std::string Background::out() const {
    return readWhole(out_);
}
std::string Background::err() const {
    return readWhole(err_);
}

std::optional<SieveProgress> LastSieveProgress(const std::string& err) {
    static const std::regex line("Relations found: (\\d+) \\(([0-9.]+)%\\)");
    std::optional<SieveProgress> last;
    // Each match overwrites the one before, so "Relations found: 120 (45.5%)" as the last line
    // leaves count 120 and percent 45.5.
    for (std::sregex_iterator i(err.begin(), err.end(), line), e; i != e; ++i)
        last = SieveProgress{std::stoul((*i)[1].str()), std::stod((*i)[2].str())};
    return last;
}

bool SieveIsCollecting(const std::string& err) {
    const auto p = LastSieveProgress(err);
    return p && p->percent < 100.0;
}

bool CatchesSignal(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The mask is hexadecimal with signal n at bit n - 1: for SIGINT (2) a mask of 2 shifted right
    // by 1 gives 1, so it is caught.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

} // namespace qz::test
