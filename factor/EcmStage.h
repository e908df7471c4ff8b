// The ECM and P-1 stage between Pollard rho and the sieve: GMP-ECM's library run in worker
// processes, curve by curve at rising B1 levels until a factor turns up, the planned t-level is
// reached, the time cap runs out, or the user stops it. Also the pretest plan that sizes rho and
// ECM to the sieve's expected time.
#pragma once

#include "CalcState.h"
#include "SieveSpeed.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qz {

// One row of the B1 table: the B1 that is best for factors of `Digits` digits, and the number of
// curves (with the library's default B2) expected to find such a factor.
struct EcmLevel {
    int Digits;
    double B1;
    std::uint32_t Curves;
};

// The standard table, from 15 to 65 digits in steps of 5.
std::span<const EcmLevel> EcmLevels();

// How far the curves have got: every level below `Level` is complete, and `Curves` curves of
// level `Level` are done. Level == EcmLevels().size() means the whole table is done.
struct EcmProgress {
    std::size_t Level = 0;
    std::uint32_t Curves = 0;
    bool PMinus1Done = false;

    bool operator==(const EcmProgress&) const = default;
};

// The factor size in digits that the work of `p` covers (its t-level): d - 5 + 5 * (fraction of
// the curves of the level of d digits), the levels below counted as done. 0 before any curve.
double EcmTLevel(const EcmProgress& p);

// The progress at which the t-level first reaches `target` digits (a whole level of curves, or a
// share of one rounded up).
EcmProgress EcmGoal(double target);

// The saved form of a progress, "LEVELDIGITS:CURVES[:P]" ("25:37", "25:37:P" with P-1 done), and
// back. A text that does not read, or names a level or count outside the table, gives nothing.
std::string EcmProgressText(const EcmProgress& p);
std::optional<EcmProgress> ParseEcmProgress(const std::string& text);

// The t-level worth reaching before sieving a number of `digits` digits: 4/13 of its digits.
double EcmTargetFor(std::size_t digits);

// The pretest of a cofactor the sieve could take: at most PretestShare of the sieve's expected
// time on `threads` threads at `speed` (PredictedSieveSeconds), and never more than the rho
// table's seconds for that size. A fifth, not a quarter: the goal is a whole run within 1.3 times
// the sieve alone where the pretest finds nothing, and a measure taken on a busy machine can be
// a good deal slower than the run it predicts.
inline constexpr double PretestShare = 0.2;
struct PretestPlan {
    double RhoSeconds = 0; // the short rho attempt
    double EcmSeconds = 0; // the cap on P-1 and ECM together
    bool EcmCapped = true; // false: the target is the user's, reached whatever it takes
    double EcmTarget = 0;  // the t-level to reach
};
// `extensiveRho` is the window's "Extensive Pollard-Rho testing" box; unchecked, rho gets its
// fixed 3 seconds. `useEcm` false leaves EcmSeconds and EcmTarget at 0. `ecmLevel` > 0 replaces
// the target and lifts the cap.
// The longest rho of a pretest with "Extensive Pollard-Rho testing" unchecked.
inline constexpr double QuickRhoSeconds = 3.0;
PretestPlan PlanPretest(const SieveSpeed& speed, std::size_t digits, unsigned threads,
                        bool extensiveRho, bool useEcm, double ecmLevel = 0);

// One ECM stage on a composite number.
struct EcmRequest {
    std::string Number;   // decimal, composite, odd, no small factors
    unsigned Workers = 1; // worker processes
    EcmProgress Start;    // where earlier work on this number stopped
    EcmProgress Goal;     // stop here
    bool RunPMinus1 = true;
    double PMinus1B1 = 0; // 0: ten times the B1 of the goal's level
    // The cap on wall time; none when empty.
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    std::uint64_t Seed = 0; // curve k of level L always gets the same sigma for the same seed
};

// Failed: the library refused the curves on this number (ECM_ERROR). WorkersLost: no worker could
// be started, or they all died and were started again as often as they may be.
enum class EcmEnd { Factor, GoalReached, TimeUp, Stopped, Failed, WorkersLost };

struct EcmOutcome {
    EcmEnd End = EcmEnd::GoalReached;
    std::string Factor; // decimal, 1 < Factor < Number, with End == Factor
    bool FromPMinus1 = false;
    EcmProgress Progress; // what is done (curves cut short or refused by the library do not count)
};

// Runs curves on `Workers` processes until the goal, a factor, the deadline or AbortRequested.
// `pump` is called about every 50 ms on the calling thread; `onProgress` after each finished
// curve with the progress so far. A stop kills the workers at once, so it lands within the pump
// interval whatever the curve is doing. A worker that dies is started again (a few times) and its
// curve handed out again. Throws EngineError only for a number that is not one.
EcmOutcome RunEcm(const EcmRequest& request, const StopFlags& flags,
                  const std::function<void()>& pump,
                  const std::function<void(const EcmProgress&)>& onProgress);

// The status line of a running stage: the level's B1, its curve count, and the factor size
// covered so far against the goal.
std::string EcmStatusText(const EcmProgress& p, const EcmProgress& goal);

} // namespace qz
