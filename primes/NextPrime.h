// The Next Probable Prime action: the smallest probable prime, or probable safe prime, above a
// number. Every candidate comes from GMP's next-prime function and must also pass Baillie-PSW.
#pragma once

#include "CalcState.h"
#include "Host.h"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qz {

inline constexpr const char* MsgOperationAborted = "Operation aborted";
inline constexpr std::size_t NextPrimeQuestionChars = 3000;

struct NextPrimeResult {
    std::string text;     // the text of rchNextPrimeResult
    bool aborted = false; // the safe-prime search was stopped: text is "Operation aborted"
};

// The tab's CALCULATE, on a plain number or an expression (CheckIntegerOperandShown). Both searches run on a thread of their own (TNextPrimeSafe, or
// TNextPrimePlain) while this thread sleeps 10 ms and pumps the host in turn: a plain search of a
// few thousand digits takes minutes, and the window must answer meanwhile. StopRequested
// (btAbortNextPrime) ends either within one candidate, with "Operation aborted".
// `showAbortButton` (when given) is called with true before that wait and with false after it.
// Nothing is returned when the operand was refused ("An integer is required" for floating text)
// or the long-number question was declined. The result is grouped when DigitGrouping is on.
std::optional<NextPrimeResult> FindNextPrime(std::string number, bool safePrime,
                                             const CalcSettings& s, Host& host, StopFlags& flags,
                                             const std::function<void(bool)>& showAbortButton = {});

// The smallest probable prime above integer text in `base` that also passes Baillie-PSW
// ("Internal Error #6" for unreadable text). With `stop`, the search looks at it before every
// candidate and returns an empty text once it is set.
std::string NextBpswPrime(const std::string& text, int base,
                          const std::atomic<bool>* stop = nullptr);

// A prime search on a thread of its own. The start text and base are fixed when it is made;
// SafePrimeResult may be read once SafePrimeDone() has been seen true.
class PrimeSearchThread {
public:
    // Stops a search still running (through StopRequested) and waits for its thread.
    virtual ~PrimeSearchThread();
    PrimeSearchThread(const PrimeSearchThread&) = delete;
    PrimeSearchThread& operator=(const PrimeSearchThread&) = delete;

    // Clears StopRequested, then starts the thread. Clearing here rather than on the thread
    // means an Abort pressed right after the start cannot be lost.
    void Start();
    bool SafePrimeDone() const { return done_.load(std::memory_order_acquire); }
    // The prime in the start base, or empty when the search was stopped. Rethrows the engine
    // error that ended the search, if one did.
    const std::string& SafePrimeResult() const;

protected:
    PrimeSearchThread(std::string start, int base, std::atomic<bool>& stopRequested);
    // The search itself: the prime, or empty once stopRequested_ was seen.
    virtual std::string Execute() = 0;
    // Every derived destructor calls this first: the thread must not run Execute on an object
    // that is half gone.
    void stopAndJoin();

    const std::string start_;
    const int base_;
    std::atomic<bool>& stopRequested_;

private:
    void run();
    // Written by the thread before it sets done_ (release), read after done_ is seen (acquire).
    std::string result_;
    std::exception_ptr failure_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The safe-prime search: p and (p - 1) / 2 both probable primes.
class TNextPrimeSafe : public PrimeSearchThread {
public:
    TNextPrimeSafe(std::string start, int base, std::atomic<bool>& stopRequested)
        : PrimeSearchThread(std::move(start), base, stopRequested) {}
    ~TNextPrimeSafe() override;

protected:
    std::string Execute() override;
};

// The plain search, NextBpswPrime with StopRequested.
class TNextPrimePlain : public PrimeSearchThread {
public:
    TNextPrimePlain(std::string start, int base, std::atomic<bool>& stopRequested)
        : PrimeSearchThread(std::move(start), base, stopRequested) {}
    ~TNextPrimePlain() override;

protected:
    std::string Execute() override;
};

} // namespace qz
