// Next Probable Prime: GMP's next prime confirmed by Baillie-PSW, and the safe-prime worker.
#include "NextPrime.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "bpsw.h"
#include "gmpUnit.h"

#include <chrono>
#include <memory>
#include <vector>

namespace qz {

namespace {

constexpr const char* LongCalculationText =
    "This calculation may take a very long time. Do you want to proceed?";

// The base is tested first, so mpz_set_str never sees one that IsValidBase rejects. Its nonzero
// return means the text is not an integer in that base.
void readStart(Mpz& z, const std::string& text, int base) {
    if (!IsValidBase(base) || mpz_set_str(z, text.c_str(), base) != 0)
        throw EngineError("Internal Error #6");
}

// Odd primes the plain search strikes candidates with before GMP tests them; their number
// decides how many candidates reach the (costly) probable-prime test and how often the stop flag
// is looked at.
const std::vector<unsigned long>& sievePrimes() {
    static const std::vector<unsigned long> primes = [] {
        constexpr unsigned long Limit = 1u << 15;
        std::vector<bool> composite(Limit, false);
        std::vector<unsigned long> out;
        for (unsigned long i = 3; i < Limit; i += 2) {
            if (composite[i]) continue;
            out.push_back(i);
            for (unsigned long j = i * i; j < Limit; j += 2 * i)
                composite[j] = true;
        }
        return out;
    }();
    return primes;
}

} // namespace

// Below 2^64 GMP's next-prime is quick and answers at once. Above, the search walks the odd
// numbers itself, keeping each one's residues modulo the small primes, so that it can look at
// the stop flag before every probable-prime test: mpz_nextprime of a number with thousands of
// digits runs for minutes and cannot be interrupted. The first candidate that passes GMP's test
// (the one mpz_nextprime uses) is the one mpz_nextprime would return.
std::string NextBpswPrime(const std::string& text, int base, const std::atomic<bool>* stop) {
    Mpz p;
    readStart(p, text, base);
    if (mpz_sizeinbase(p, 2) < 64 || mpz_sgn(p) < 0) {
        do {
            mpz_nextprime(p, p);
        } while (!bpswIsPrime(p));
        return IntToText(p, base);
    }
    mpz_add_ui(p, p, mpz_odd_p(p) ? 2 : 1);
    const std::vector<unsigned long>& primes = sievePrimes();
    std::vector<unsigned long> residues(primes.size());
    for (std::size_t i = 0; i < primes.size(); ++i)
        residues[i] = mpz_fdiv_ui(p, primes[i]);
    for (;;) {
        bool struck = false;
        for (std::size_t i = 0; i < primes.size(); ++i)
            struck = struck || residues[i] == 0;
        if (!struck) {
            if (stop && stop->load()) return {};
            if (mpz_probab_prime_p(p, 25) > 0 && bpswIsPrime(p)) return IntToText(p, base);
        }
        mpz_add_ui(p, p, 2);
        for (std::size_t i = 0; i < primes.size(); ++i) {
            residues[i] += 2;
            if (residues[i] >= primes[i]) residues[i] -= primes[i];
        }
    }
}

// ---- the search threads ----

PrimeSearchThread::PrimeSearchThread(std::string start, int base, std::atomic<bool>& stopRequested)
    : start_(std::move(start)), base_(base), stopRequested_(stopRequested) {}

PrimeSearchThread::~PrimeSearchThread() {
    stopAndJoin();
}

void PrimeSearchThread::stopAndJoin() {
    if (thread_.joinable()) {
        stopRequested_.store(true);
        thread_.join();
    }
}

void PrimeSearchThread::Start() {
    stopRequested_.store(false);
    thread_ = std::thread([this] { run(); });
}

const std::string& PrimeSearchThread::SafePrimeResult() const {
    if (failure_) std::rethrow_exception(failure_);
    return result_;
}

void PrimeSearchThread::run() {
    try {
        result_ = Execute();
    } catch (...) {
        failure_ = std::current_exception();
    }
    done_.store(true, std::memory_order_release);
}

TNextPrimeSafe::~TNextPrimeSafe() {
    stopAndJoin();
}

std::string TNextPrimeSafe::Execute() {
    Mpz p, q;
    readStart(p, start_, base_);
    while (!stopRequested_.load()) {
        mpz_nextprime(p, p);
        mpz_sub_ui(q, p, 1);
        mpz_fdiv_q_2exp(q, q, 1);
        // q fails far more often than p, so it goes first.
        if (bpswIsPrime(q) && bpswIsPrime(p)) return IntToText(p, base_);
    }
    return {};
}

TNextPrimePlain::~TNextPrimePlain() {
    stopAndJoin();
}

std::string TNextPrimePlain::Execute() {
    return NextBpswPrime(start_, base_, &stopRequested_);
}

// ---- the action ----

std::optional<NextPrimeResult> FindNextPrime(std::string number, bool safePrime,
                                             const CalcSettings& s, Host& host, StopFlags& flags,
                                             const std::function<void(bool)>& showAbortButton) {
    WorkingStatus status(host);
    if (CheckIntegerOperandShown(number, s.NumberBase, host) != okInteger) return std::nullopt;
    if (number.size() > NextPrimeQuestionChars &&
        !Proceeds(host.ask(CaptionLongCalculation, LongCalculationText, Buttons::OkCancel)))
        return std::nullopt;

    std::string result;
    {
        std::unique_ptr<PrimeSearchThread> search;
        if (safePrime)
            search = std::make_unique<TNextPrimeSafe>(number, s.NumberBase, flags.StopRequested);
        else
            search = std::make_unique<TNextPrimePlain>(number, s.NumberBase, flags.StopRequested);
        PrimeSearchThread& worker = *search;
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
    }
    if (s.DigitGrouping) result = InsertDigitGrouping(result, s.NumberBase);
    return NextPrimeResult{std::move(result), false};
}

} // namespace qz
