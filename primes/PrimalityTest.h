// The Primality Testing action and the bounded primality test of the factorization driver.
//
// TestPrimality is the tab's CALCULATE: Baillie-PSW, or GMP's probable-prime test with a chosen
// number of rounds and the probability bound that goes with it. timedPrimalityTest gives a long
// number at most a fixed time: GMP cannot be interrupted, so the test runs in a child process
// that is killed when the time is up or the user stops the work, and nothing of it outlives the
// verdict.
#pragma once

#include "CalcState.h"
#include "GmpTypes.h"
#include "Host.h"
#include "SelfWorker.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qz {

inline constexpr const char* PrimalityLongText =
    "This calculation may take a very long time. Do you want to proceed?";
inline constexpr std::size_t PrimalityQuestionChars = 6000;
inline constexpr const char* MsgNegativePrimality =
    "Invalid value: primality is tested for numbers of 0 and up (a negative number is neither "
    "prime nor composite; test its absolute value)";

enum class PrimalityMethod { BailliePSW, MillerRabin };

struct ProofRequest; // PrimalityProof.h

// The text of rchPrimeResults: the heading, an empty line, the verdict and, for a probable prime
// of the Miller-Rabin method, the probability line; lines end with "\n" except the last.
// `number` is a plain number or an expression (CheckNumberOrExpressionShown).
// Nothing when the operand was refused (with "Invalid number" for invalid text, silently for
// floating text) or the long-number question was declined. `rounds` is spnRabin (1 and up).
// With `proof` (chkProvePrimality), a prime verdict is followed by a primality proof and the
// lines of its outcome; the outcome itself, with its certificate, is left in the request.
std::optional<std::string> TestPrimality(std::string number, PrimalityMethod method, int rounds,
                                         const CalcSettings& s, Host& host,
                                         ProofRequest* proof = nullptr);

// Verdicts of timedPrimalityTest: GMP's 0 composite, 1 probable prime, 2 certain prime, gave up
// when the child ran out of time, and stopped when the stop flag was set while it worked.
inline constexpr int PrimalityGaveUp = 3;
inline constexpr int PrimalityStopped = 4;
inline constexpr std::size_t TimedInlineMaxChars = 999;
inline constexpr std::chrono::milliseconds TimedPrimalityLimit{30000};

// GMP's probable-prime verdict for `reps` rounds on integer text in `base`. Texts of at most 999
// characters are tested on the calling thread; longer ones in a TRobinTestThreadThread for at
// most `limit`, calling `pump` (when given) about every 10 ms while waiting, and ending with
// PrimalityStopped as soon as `stop` (when given) is seen set. Unreadable text raises "Internal
// Error #39".
int timedPrimalityTest(const std::string& text, int reps, int base,
                       std::chrono::milliseconds limit = TimedPrimalityLimit,
                       const std::function<void()>& pump = {},
                       const std::atomic<bool>* stop = nullptr);

// The bounded test's worker: one child process computing mpz_probab_prime_p. The number is read
// in the parent (so an unreadable text fails there, with its message); the child only computes
// and writes one byte. It is this program started again (SelfWorker.h), so a parent with
// threads can start it safely, and it ignores Ctrl+C: stopping is the parent's to decide.
// Destroying a worker that is still running kills and reaps its child.
class TRobinTestThreadThread {
public:
    TRobinTestThreadThread(const std::string& text, int reps, int base);
    ~TRobinTestThreadThread();
    TRobinTestThreadThread(const TRobinTestThreadThread&) = delete;
    TRobinTestThreadThread& operator=(const TRobinTestThreadThread&) = delete;

    // Starts the child and hands it the number. Throws EngineError when the system refuses a
    // process.
    void Start();
    // The verdict once the child has answered, waiting at most `limit` (pumping meanwhile), or
    // PrimalityStopped once `stop` is set; nothing when the time ran out (the child is then still
    // running).
    std::optional<int> WaitFor(std::chrono::milliseconds limit, const std::function<void()>& pump,
                               const std::atomic<bool>* stop = nullptr);
    // Kills and reaps a running child; nothing is left of it afterwards.
    void Terminate();
    // The child's process id while it exists, else 0.
    pid_t ChildPid() const { return child_.Fd >= 0 ? child_.Pid : 0; }

private:
    Mpz number_;
    int reps_;
    SelfWorkerProcess child_;
};

} // namespace qz
