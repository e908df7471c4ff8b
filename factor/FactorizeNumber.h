// FactorizeNumber: the Factoring tab's CALCULATE, shared by the window and quanzop-cli. Small
// factors, perfect powers, a short Pollard rho, P-1 and ECM sized to the sieve's expected time,
// then the quadratic sieve, whose run can be suspended and resumed later from the data folder; a
// running report and, at the end, the factors in the entry base with their multiplicities.
#pragma once

#include "CalcState.h"
#include "FactorProofs.h"
#include "Host.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qz::siqs {
class TRelationSource;
}

namespace qz {

inline constexpr const char* CaptionLongNumber = "Long number";
inline constexpr const char* MsgTooLongForSiqs = "Number too long for SIQS (max 130 digits)";

struct FactorInputs {
    std::string number;           // rchNumber
    bool extensivePollard = true; // chkPollard: rho time by size; unchecked, a quarter (<= 3 s)
    bool skipRho = false;         // no Pollard rho at all (small numbers excepted)
    bool useEcm = true;           // P-1 and ECM before the sieve, and past its size limit
    double ecmLevel = 0;          // the t-level (digits) ECM works to; 0: 4/13 of the digits
    unsigned threads = 0;         // sieving threads; 0: one per core
    FactorProof prove = FactorProof::Quick; // which prime factors get a primality proof
    // Relations sieved by other processes; when set, the sieve stores and solves what it brings
    // and sieves nothing here.
    siqs::TRelationSource* relationSource = nullptr;
    // Where saved sieve states and relation files live (AppDataFolder). Empty when there is
    // none: everything but the sieve still works.
    std::filesystem::path dataFolder;
};

// How a front end follows a run. Both are optional.
struct FactorCallbacks {
    // The whole text of rchFactors (lines broken with CR LF) each time it changes; at most
    // about ten times a second while the sieve reports, and always for the final text.
    std::function<void(const std::string&)> showReport;
    // btPauseFactorization: enabled while a sieve run could save its state if suspended.
    std::function<void(bool)> enableSuspend;
    // stfactTime while the run works: the elapsed time ("0d 0h 0m 7s ") when the run starts
    // and each time the text changes, as far as the run pumps. The time goes on from a saved
    // state's, and leaves out what a message box or question waited for a person.
    std::function<void(const std::string&)> showTime;
};

// What found a factor: trial division, a perfect power's root, Pollard rho, P-1, ECM, the
// sieve, SQUFOF; the number itself when it is prime; an earlier suspended run of the number.
enum class FactorMethod { Small, Power, Rho, PMinus1, Ecm, Siqs, Squfof, Prime, Resumed };
// "small", "power", "rho", "p-1", "ecm", "siqs", "squfof", "prime", "resumed".
const char* FactorMethodName(FactorMethod m);

struct FoundFactor {
    std::string text; // in the entry base, as the factor line writes it
    std::int32_t multiplicity = 1;
    bool proven = false;               // a proven prime; otherwise a probable one
    std::vector<FactorMethod> methods; // each method that found it once, first finder first
};

struct FactorResult {
    std::string report;     // the final text of rchFactors (CR LF lines); empty when refused
    std::string timeText;   // stfactTime ("0d 0h 2m 5s "); empty when the run shows no time
    bool completed = false; // every prime factor is known (or the number is prime, or 1)
    bool suspended = false; // a sieve state was saved for a later run of the same number
    bool refused = false;   // the operand was not a positive integer; nothing was done

    // The same outcome for scripts (none of it is set when refused).
    std::string number;               // the checked operand, as the heading shows it
    std::string input;                // the expression as typed when the number was one, or ""
    std::vector<FoundFactor> factors; // in the order of the factor line
    std::string unfactored;           // the part still to factor (entry base); empty if completed
    std::string factorLine;           // "2^2 x 3", "97" for a prime, "" for 1; the part still to
                                      // factor is on it with " (not factored)"
    std::string stopLine;             // why the run ended early ("SUSPENDED", "INTERRUPTED", ...)
    double seconds = 0;               // as timeText, also when the window shows no time
};

// Runs one factorization of the text `in.number` (in s.NumberBase; a plain number or an
// expression, see CheckNumberOrExpressionShown) with the host for messages,
// questions ("Long number"), pumping and the progress line (the stage and the sieve's status),
// and the flags for Abort (AbortRequested) and Suspend (SuspendRequested with AbortRequested).
// The front end clears rchFactors and stfactTime before the run and shows timeText after it.
// The run works in decimal and writes its factors in s.NumberBase; the caller's NumberBase is
// never changed. Engine and sieve errors pass through as EngineError, after the status is back
// to "Ready..." and Suspend is disabled.
FactorResult FactorizeNumber(const FactorInputs& in, const CalcSettings& s, Host& host,
                             StopFlags& flags, const FactorCallbacks& callbacks = {});

// The pieces of the pipeline, on decimal text.

// The smallest divisor of n among 2, 3, 5 and the odd numbers 7..131071 that are not multiples
// of 3 or 5; empty when there is none (or AbortRequested was seen).
std::string findSmallFactor(const std::string& n,
                            const std::atomic<bool>* abortRequested = nullptr);
// The root r with r^k = n for the first prime k (2, 3, 5, 7, ...) that has one; empty when n is
// no perfect power. n > 1.
std::string perfectPowerRoot(const std::string& n);
// True when the texts are equal or f does not divide n. f != "0".
bool notProperDivisor(const std::string& n, const std::string& f);
// The time label: whole days, hours, minutes and seconds of `days`, "0d 0h 2m 5s ".
std::string ElapsedText(double days);
// A range of seconds as the "Long number" question words it: "2 to 9 minutes", "40 minutes to 3
// hours", each end in the largest unit it fills, the lower end rounded down, the upper one up.
std::string TimeRangeText(double low, double high);
// Pollard rho's time limit for a number of `digits` decimal digits when chkPollard is checked.
int RhoSecondsFor(std::size_t digits);

} // namespace qz
