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

// The tab's CALCULATE. The safe-prime search runs on a TNextPrimeSafe while this thread sleeps
// 10 ms and pumps the host in turn; StopRequested (btAbortNextPrime) ends it within one
// candidate. `number` is a plain number or an expression (CheckNumberOrExpressionShown).
// `showAbortButton` (when given) is called with true before that wait and with false after it.
// Nothing is returned when the operand was refused or the long-number question was
// declined. The result is grouped when DigitGrouping is on.
std::optional<NextPrimeResult> FindNextPrime(std::string number, bool safePrime,
                                             const CalcSettings& s, Host& host, StopFlags& flags,
                                             const std::function<void(bool)>& showAbortButton = {});

// The smallest probable prime above integer text in `base` that also passes Baillie-PSW
// ("Internal Error #6" for unreadable text). Cannot be stopped.
std::string NextBpswPrime(const std::string& text, int base);

// The safe-prime search on a thread of its own. The start text and base are fixed when it is
// made; SafePrimeResult may be read once SafePrimeDone() has been seen true.
class TNextPrimeSafe {
public:
    TNextPrimeSafe(std::string start, int base, std::atomic<bool>& stopRequested);
    // Stops a search still running (through StopRequested) and waits for its thread.
    ~TNextPrimeSafe();
    TNextPrimeSafe(const TNextPrimeSafe&) = delete;
    TNextPrimeSafe& operator=(const TNextPrimeSafe&) = delete;

    // Clears StopRequested, then starts the thread. Clearing here rather than on the thread
    // means an Abort pressed right after the start cannot be lost.
    void Start();
    bool SafePrimeDone() const { return done_.load(std::memory_order_acquire); }
    // The safe prime in the start base, or empty when the search was stopped. Rethrows the
    // engine error that ended the search, if one did.
    const std::string& SafePrimeResult() const;

private:
    void Execute();

    const std::string start_;
    const int base_;
    std::atomic<bool>& stopRequested_;
    // Written by the thread before it sets done_ (release), read after done_ is seen (acquire).
    std::string result_;
    std::exception_ptr failure_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace qz
