// The CALCULATE action of the Continued Fractions tab: expands (P + sqrt(D)) / Q into its simple
// continued fraction, marks the period, optionally appends the last convergent, and leaves the
// whole text in a temporary file for Save.
//
// The window binds it as: inputs from edCNum, edCSquare, edCDen, chkND and spConvergents; the
// result's texts go to rchCont, edConvergentCount and edPeriodCount; Stop sets
// flags.StopRequested; Save calls SaveCFFile with the same CFTempFile (the window's field).
#pragma once

#include "CFOutput.h"
#include "CalcState.h"
#include "Host.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qz {

inline constexpr const char* MsgNotRealNumber = "It is not a real number";

inline constexpr long MinConvergents = 1;
inline constexpr long MaxConvergents = 300000000;
inline constexpr long DefaultConvergents = 1000000;
// rchCont shows at most this many bytes of the text; the file holds all of it.
inline constexpr std::size_t CFDisplayLimit = 256 * 1024;

struct CFInputs {
    std::string numerator = "0";        // edCNum, P
    std::string square = "0";           // edCSquare, D
    std::string denominator = "1";      // edCDen, Q
    bool showFinal = false;             // chkND, "Show Last Convergent Fraction*"
    long maxTerms = DefaultConvergents; // spConvergents, kept within 1..300000000
};

// How the window follows a long run. Both are optional.
struct CFProgress {
    // edConvergentCount during the run: the term count, every 1000 terms at most every few
    // hundredths of a second; Host::pump() is called right after it.
    std::function<void(const std::string&)> showCount;
    std::size_t displayLimit = CFDisplayLimit;
};

struct CFResult {
    // The operand boxes after the run: an empty box gets its default ("0", "0", "1").
    std::string numerator, square, denominator;
    // rchCont: the text, or its first displayLimit bytes (cut after a whole term) followed by a
    // note that the whole expansion is in the file.
    std::string display;
    bool displayCut = false;
    std::string convergentCount; // edConvergentCount: partial quotients written, a0 included
    std::string periodCount;     // edPeriodCount: K, followed by " (...)" when truncated
    std::uint64_t terms = 0;
    // Period length when the period closed; the periodic terms written when stopped inside
    // it; -1 when stopped before it began; 0 for a rational number.
    std::int64_t period = 0;
    bool truncated = false;        // Stop, the term limit or the size limit ended it
    bool endedWithMessage = false; // an operand was refused (the message has been shown)
    std::uint64_t fileBytes = 0;   // size of the text in store.path()
};

// The number of base-b digits of a five-digit decimal number: the text budget of one term.
int CFTermBudget(int base);

// Deletes the previous output file held by `store` and leaves the new one there, on every path
// that returns (after a refused operand too, as the window shows the file in any case).
// Messages: "Invalid value" (after "Invalid number" for malformed text), "It is not a real
// number" for D < 0, "Invalid denominator" for Q = 0. EngineError passes through for an operand
// GMP cannot read or a file that cannot be written; the store is then left empty.
CFResult ExpandContinuedFraction(const CFInputs& in, const CalcSettings& settings, Host& host,
                                 StopFlags& flags, CFTempFile& store,
                                 const CFProgress& progress = {});

} // namespace qz
