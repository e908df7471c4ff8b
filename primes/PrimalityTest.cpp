// Primality Testing: the tab's action and the time-bounded test that runs in a child process.
#include "PrimalityTest.h"

#include "EngineError.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "PrimalityProof.h"
#include "SelfWorker.h"
#include "bpsw.h"
#include "gmpUnit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
    const std::string full =
        FloatMul(FloatSub("1", power, base, precision), hundred, base, precision);
    // Cut (never round up: the bound must stay a lower bound) after the digits that tell it
    // from 100, and at most a dozen: with 50 bases the full text runs to 90 digits.
    const double needed = std::ceil(rounds * std::log(4.0) / std::log(double(base))) + 2;
    const std::size_t keep = static_cast<std::size_t>(std::min(needed, 12.0));
    const std::size_t point = full.find(RadixPoint);
    if (point == std::string::npos || full.find(ExponentMark) != std::string::npos) return full;
    std::string cut = full.substr(0, std::min(full.size(), point + 1 + keep));
    while (cut.back() == '0')
        cut.pop_back();
    if (cut.back() == RadixPoint) cut.pop_back();
    return cut;
}

} // namespace

std::optional<std::string> TestPrimality(std::string number, PrimalityMethod method, int rounds,
                                         const CalcSettings& s, Host& host, ProofRequest* proof) {
    WorkingStatus status(host);
    if (CheckIntegerOperandShown(number, s.NumberBase, host) != okInteger) return std::nullopt;
    if (number.size() > PrimalityQuestionChars &&
        !Proceeds(host.ask(CaptionLongCalculation, PrimalityLongText, Buttons::OkCancel)))
        return std::nullopt;
    // The proof's lines follow a prime verdict, after an empty line.
    const auto proven = [&](std::string text) {
        if (proof) text += "\n\n" + ProveForPrimalityTab(number, s.NumberBase, host, *proof);
        return text;
    };

    // Primes and composites are the integers above 1: 0 and 1 are neither, and a negative
    // number is refused, as the Factoring tab refuses it.
    if (!number.empty() && number[0] == '-') {
        host.showMessage(MsgNegativePrimality);
        return std::nullopt;
    }
    const char* heading = method == PrimalityMethod::BailliePSW
                              ? "***Baillie-PSW Primality Test***\n\n"
                              : "***Miller-Rabin Test***\n\n";
    if (IntCompare(number, "1", s.NumberBase) <= 0)
        return std::string(heading) + "Value is neither prime nor composite";

    if (method == PrimalityMethod::BailliePSW) {
        const bool prime = bpswIsPrime(number, s.NumberBase);
        if (prime) return proven(std::string(heading) + "Value is Prime");
        return std::string(heading) + "Value is Composite";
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

namespace {

constexpr const char* PrimeWorkerRole = "--quanzop-prime-worker";

// What the parent sends: the rounds, then the number as hexadecimal text (linear to write and
// to read back, whatever its size).
struct PrimeJob {
    std::int32_t Reps;
    std::uint64_t Length;
};

// Runs before main in every program that links the test; the child never returns from it. It
// computes, answers with one byte, and leaves without running the parent's exit handlers.
__attribute__((constructor, used)) void PrimeWorkerEntry(int argc, char** argv, char**) {
    const int fd = AcceptSelfWorker(argc, argv, PrimeWorkerRole);
    if (fd < 0) return;
    PrimeJob job{};
    if (!ReceiveAll(fd, &job, sizeof job) || job.Length == 0) _exit(0);
    std::string text(job.Length, '\0');
    if (!ReceiveAll(fd, text.data(), text.size())) _exit(0);
    Mpz n;
    if (mpz_set_str(n, text.c_str(), 16) != 0) _exit(0);
    std::string().swap(text);
    const char verdict = static_cast<char>('0' + mpz_probab_prime_p(n, job.Reps));
    SendAll(fd, &verdict, 1);
    _exit(0);
}

} // namespace

TRobinTestThreadThread::TRobinTestThreadThread(const std::string& text, int reps, int base)
    : reps_(reps) {
    // The base is checked first and the test short-circuits, so mpz_set_str sees only a base that
    // IsValidBase accepted.
    if (!IsValidBase(base) || mpz_set_str(number_, text.c_str(), base) != 0)
        throw EngineError("Internal Error #39");
}

// This also runs when `pump` throws out of WaitFor, so the child is reaped on that path too.
TRobinTestThreadThread::~TRobinTestThreadThread() {
    Terminate();
}

void TRobinTestThreadThread::Start() {
    const std::optional<SelfWorkerProcess> child = SpawnSelfWorker(PrimeWorkerRole);
    if (!child) throw EngineError("Cannot start the primality test (process)");
    child_ = *child;
    std::string hex(mpz_sizeinbase(number_, 16) + 2, '\0');
    mpz_get_str(hex.data(), 16, number_);
    hex.resize(std::strlen(hex.c_str()));
    const PrimeJob job{reps_, hex.size()};
    // A child that cannot take the number answers nothing: the wait reads that as gave up.
    if (SendAll(child_.Fd, &job, sizeof job)) SendAll(child_.Fd, hex.data(), hex.size());
}

std::optional<int> TRobinTestThreadThread::WaitFor(std::chrono::milliseconds limit,
                                                   const std::function<void()>& pump,
                                                   const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    constexpr std::chrono::milliseconds Slice{10};
    for (;;) {
        if (stop && stop->load()) {
            Terminate();
            return PrimalityStopped;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return std::nullopt;
        const auto slice = pump || stop ? std::min(left, Slice) : left;
        pollfd pfd{child_.Fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready > 0) break;
        if (pump) pump();
        if (ready == 0 && left.count() == 0) return std::nullopt;
    }
    char verdict = 0;
    const bool got = ReceiveAll(child_.Fd, &verdict, 1);
    Terminate(); // the child has answered (or died); reap it
    // A child that died without answering (out of memory in GMP, say) decided nothing.
    if (!got || verdict < '0' || verdict > '2') return PrimalityGaveUp;
    return verdict - '0';
}

void TRobinTestThreadThread::Terminate() {
    StopSelfWorker(child_);
}

int timedPrimalityTest(const std::string& text, int reps, int base, std::chrono::milliseconds limit,
                       const std::function<void()>& pump, const std::atomic<bool>* stop) {
    if (text.size() <= TimedInlineMaxChars) return IntProbablePrime(text, reps, base);
    TRobinTestThreadThread worker(text, reps, base);
    worker.Start();
    if (const std::optional<int> verdict = worker.WaitFor(limit, pump, stop)) return *verdict;
    worker.Terminate();
    return PrimalityGaveUp;
}

} // namespace qz
