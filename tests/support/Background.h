// A program run in the background with its output in files, so that a test can act on it in
// the middle of its run: signal it once its output shows a state, and read what it printed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qz::test {

class Background {
public:
    // Starts `program` with `args`, standard input from /dev/null (or from a file of `input`
    // when it is not empty), standard output and error in files of `folder` named after `tag`.
    // With `ownGroup` the child leads a process group of its own, as a shell's foreground job
    // does, and a kill at the end reaches everything it started.
    Background(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& folder, int tag = 0, bool ownGroup = false,
               const std::string& input = "");
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits until `reached` holds for standard error: true then; false when the program ended
    // without it. No time limit: the state is what counts, never the time it took.
    bool waitForErr(const std::function<bool(const std::string&)>& reached);
    bool waitForErr(const std::string& text);
    // The same for a state outside the program's output (a file it writes, say).
    bool waitFor(const std::function<bool()>& reached);

    void signal(int sig) const;
    // What a terminal does: the signal to every process of the group (with `ownGroup`).
    void signalGroup(int sig) const;
    // The exit status, or 128 + the signal that ended it.
    int wait();
    bool running();
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    bool ownGroup_ = false;
    std::optional<int> status_;
};

// The last progress line of the sieve in a program's standard error: "Relations found: N (P%)".
struct SieveProgress {
    unsigned long count = 0;
    double percent = 0;
};
std::optional<SieveProgress> LastSieveProgress(const std::string& err);
// True once the sieve has reported relations and was still short of its target then: a signal
// sent now lands while it sieves, as long as the run has enough left to do.
bool SieveIsCollecting(const std::string& err);

// True when the process has a handler installed for `sig` (its SigCgt mask in /proc): a signal
// sent before that would end it by the default action.
bool CatchesSignal(pid_t pid, int sig);

} // namespace qz::test
