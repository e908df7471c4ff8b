// bpsw: the Baillie-PSW probable-prime test, exact below 2^31.
//
// At and above 2^31 a number is reported prime when it has no prime factor up to 16383, is a
// strong probable prime to base 2 and passes the almost-extra-strong Lucas test (V sequence
// only, Q = 1). No composite is known to pass. The functions keep no state and may run on any
// number of threads at once.
#pragma once

#include <gmp.h>

#include <string>

namespace qz {

// True for a prime (below 2^31) or a probable prime; false for composites, 0, 1 and negatives.
// `text` is integer text in `base` as the operand check leaves it: an optional sign, digits of
// either letter case, leading blanks and tabs allowed. Other text raises EngineError naming the
// fault.
bool bpswIsPrime(const std::string& text, int base);
bool bpswIsPrime(mpz_srcptr n);

// Where the verdict was settled. Tests use it to see that a composite was caught by the stage
// meant to catch it; benchmarks count the exponentiations behind a rejection.
enum class BpswStage {
    NotPositive,   // n <= 0
    SmallTable,    // n < 65536: the sieve table
    ExactPath,     // 65536 <= n < 2^31: strong tests to a proven base set
    TrialDivision, // a prime factor up to 16383
    StrongBase2,   // failed the strong test to base 2
    PerfectSquare, // no Lucas parameter up to P = 127 and n is a square
    NoLucasP,      // no Lucas parameter below 32767
    Lucas,         // the Lucas test decided
};

struct BpswVerdict {
    bool prime = false;
    BpswStage stage = BpswStage::NotPositive;
    // Modular exponentiations of big numbers (the base-2 power and the Lucas ladder).
    int exponentiations = 0;
};

BpswVerdict bpswExplain(mpz_srcptr n);

} // namespace qz
