// Primality Testing: the tab's action and the time-bounded test that runs in a child process.
#include "PrimalityTest.h"

#include "EngineError.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "PrimalityProof.h"
#include "bpsw.h"
#include "gmpUnit.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz {

namespace {

// 100 * (1 - 1/4^k), in the float engine and the current base, as the probability bound of k
// Miller-Rabin rounds.
std::string probabilityText(int rounds, const CalcSettings& s) {
    const int base = s.NumberBase;
    const long precision = s.FloatPrecision;
    // "4" and "100" are not digits in every base; convert the values.
    const std::string four = IntConvertBase("4", 10, base);
    const std::string hundred = IntConvertBase("100", 10, base);
    const std::string quarter = FloatDiv("1", four, base, precision);
    const std::string power =
        FloatPower(quarter, static_cast<unsigned long>(rounds), base, precision);
    return FloatMul(FloatSub("1", power, base, precision), hundred, base, precision);
}

} // namespace

std::optional<std::string> TestPrimality(std::string number, PrimalityMethod method, int rounds,
                                         const CalcSettings& s, Host& host, ProofRequest* proof) {
    WorkingStatus status(host);
    if (CheckOperandShown(number, s.NumberBase, host) != okInteger) return std::nullopt;
    if (number.size() > PrimalityQuestionChars &&
        !Proceeds(host.ask(CaptionLongCalculation, PrimalityLongText, Buttons::OkCancel)))
        return std::nullopt;
    // The proof's lines follow a prime verdict, after an empty line.
    const auto proven = [&](std::string text) {
        if (proof) text += "\n\n" + ProveForPrimalityTab(number, s.NumberBase, host, *proof);
        return text;
    };

    if (method == PrimalityMethod::BailliePSW) {
        const bool prime = bpswIsPrime(number, s.NumberBase);
        if (prime) return proven("***Baillie-PSW Primality Test***\n\nValue is Prime");
        return std::string("***Baillie-PSW Primality Test***\n\nValue is Composite");
    }

    if (rounds < 1) {
        host.showMessage(MsgInvalidValue);
        return std::nullopt;
    }
    const int verdict = IntProbablePrime(number, rounds, s.NumberBase);
    switch (verdict) {
    case 0:
        return std::string("***Miller-Rabin Test***\n\nValue is Composite");
    case 1:
        return proven("***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > " +
                      probabilityText(rounds, s) + "%");
    default:
        return proven("***Trial Divisions Method***\n\nValue is Prime");
    }
}

// ---- the bounded test ----

TRobinTestThreadThread::TRobinTestThreadThread(const std::string& text, int reps, int base)
    : reps_(reps) {
    if (!IsValidBase(base) || mpz_set_str(number_, text.c_str(), base) != 0)
        throw EngineError("Internal Error #39");
}

TRobinTestThreadThread::~TRobinTestThreadThread() {
    Terminate();
}

int TRobinTestThreadThread::Execute() const {
    return mpz_probab_prime_p(number_, reps_);
}

void TRobinTestThreadThread::Start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw EngineError("Cannot start the primality test (pipe)");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw EngineError("Cannot start the primality test (fork)");
    }
    if (pid == 0) {
        // The child: die with the parent, compute, answer with one byte, and leave without
        // running the parent's exit handlers.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        signal(SIGINT, SIG_DFL);
        close(fds[0]);
        const char verdict = static_cast<char>('0' + Execute());
        [[maybe_unused]] const ssize_t written = write(fds[1], &verdict, 1);
        _exit(0);
    }
    close(fds[1]);
    child_ = pid;
    readEnd_ = fds[0];
}

std::optional<int> TRobinTestThreadThread::WaitFor(std::chrono::milliseconds limit,
                                                   const std::function<void()>& pump) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    constexpr std::chrono::milliseconds PumpSlice{10};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return std::nullopt;
        const auto slice = pump ? std::min(left, PumpSlice) : left;
        pollfd pfd{readEnd_, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready > 0) break;
        if (pump) pump();
        if (ready == 0 && left.count() == 0) return std::nullopt;
    }
    char verdict = 0;
    ssize_t got;
    do {
        got = read(readEnd_, &verdict, 1);
    } while (got < 0 && errno == EINTR);
    Terminate(); // the child has answered (or died); reap it
    // A child that died without answering (out of memory in GMP, say) decided nothing.
    if (got != 1 || verdict < '0' || verdict > '2') return PrimalityGaveUp;
    return verdict - '0';
}

void TRobinTestThreadThread::Terminate() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
        child_ = 0;
    }
    if (readEnd_ >= 0) {
        close(readEnd_);
        readEnd_ = -1;
    }
}

int timedPrimalityTest(const std::string& text, int reps, int base, std::chrono::milliseconds limit,
                       const std::function<void()>& pump) {
    if (text.size() <= TimedInlineMaxChars) return IntProbablePrime(text, reps, base);
    TRobinTestThreadThread worker(text, reps, base);
    worker.Start();
    if (const std::optional<int> verdict = worker.WaitFor(limit, pump)) return *verdict;
    worker.Terminate();
    return PrimalityGaveUp;
}

} // namespace qz
