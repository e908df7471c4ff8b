// Next Probable Prime: GMP's next prime confirmed by Baillie-PSW, and the safe-prime worker.
#include "NextPrime.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "bpsw.h"
#include "gmpUnit.h"

#include <chrono>

namespace qz {

namespace {

constexpr const char* LongCalculationText =
    "This calculation may take a very long time. Do you want to proceed?";

void readStart(Mpz& z, const std::string& text, int base) {
    if (!IsValidBase(base) || mpz_set_str(z, text.c_str(), base) != 0)
        throw EngineError("Internal Error #6");
}

} // namespace

std::string NextBpswPrime(const std::string& text, int base) {
    Mpz p;
    readStart(p, text, base);
    do {
        mpz_nextprime(p, p);
    } while (!bpswIsPrime(p));
    return IntToText(p, base);
}

// ---- the safe-prime worker ----

TNextPrimeSafe::TNextPrimeSafe(std::string start, int base, std::atomic<bool>& stopRequested)
    : start_(std::move(start)), base_(base), stopRequested_(stopRequested) {}

TNextPrimeSafe::~TNextPrimeSafe() {
    if (thread_.joinable()) {
        stopRequested_.store(true);
        thread_.join();
    }
}

void TNextPrimeSafe::Start() {
    stopRequested_.store(false);
    thread_ = std::thread([this] { Execute(); });
}

const std::string& TNextPrimeSafe::SafePrimeResult() const {
    if (failure_) std::rethrow_exception(failure_);
    return result_;
}

void TNextPrimeSafe::Execute() {
    try {
        Mpz p, q;
        readStart(p, start_, base_);
        while (!stopRequested_.load()) {
            mpz_nextprime(p, p);
            mpz_sub_ui(q, p, 1);
            mpz_fdiv_q_2exp(q, q, 1);
            // q fails far more often than p, so it goes first.
            if (bpswIsPrime(q) && bpswIsPrime(p)) {
                result_ = IntToText(p, base_);
                break;
            }
        }
    } catch (...) {
        failure_ = std::current_exception();
    }
    done_.store(true, std::memory_order_release);
}

// ---- the action ----

std::optional<NextPrimeResult> FindNextPrime(std::string number, bool safePrime,
                                             const CalcSettings& s, Host& host, StopFlags& flags,
                                             const std::function<void(bool)>& showAbortButton) {
    WorkingStatus status(host);
    if (CheckNumberOrExpressionShown(number, s.NumberBase, host) != okInteger) return std::nullopt;
    if (number.size() > NextPrimeQuestionChars &&
        !Proceeds(host.ask(CaptionLongCalculation, LongCalculationText, Buttons::OkCancel)))
        return std::nullopt;

    std::string result;
    if (safePrime) {
        TNextPrimeSafe worker(number, s.NumberBase, flags.StopRequested);
        worker.Start();
        if (showAbortButton) showAbortButton(true);
        struct HideOnExit {
            const std::function<void(bool)>& show;
            ~HideOnExit() {
                if (show) show(false);
            }
        } hide{showAbortButton};
        while (!worker.SafePrimeDone()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            host.pump();
        }
        result = worker.SafePrimeResult();
        if (result.empty()) return NextPrimeResult{MsgOperationAborted, true};
    } else {
        result = NextBpswPrime(number, s.NumberBase);
    }
    if (s.DigitGrouping) result = InsertDigitGrouping(result, s.NumberBase);
    return NextPrimeResult{std::move(result), false};
}

} // namespace qz
