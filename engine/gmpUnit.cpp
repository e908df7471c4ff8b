// Integer and floating-point operations on number text, computed with GMP.
#include "gmpUnit.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "NumberText.h"
#include "SizeGuard.h"

#include <cassert>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <utility>

namespace qz {

void ReadInt(Mpz& z, const std::string& text, int base, const char* error) {
    if (mpz_set_str(z, text.c_str(), base) != 0) throw EngineError(error);
}

std::string IntToText(mpz_srcptr z, int base) {
    // mpz_sizeinbase counts neither the sign nor the terminating zero, hence the 2 extra bytes. It
    // can also be one too high when the base is not a power of two, so the string is cut at the
    // terminator afterwards. For -255 in base 16 the buffer has 4 bytes and the text "-ff" keeps
    // 3.
    std::string s(mpz_sizeinbase(z, base) + 2, '\0');
    mpz_get_str(s.data(), base, z);
    s.resize(std::strlen(s.c_str()));
    return s;
}

namespace {

// GMP keeps a float's exponent in a machine word and does not check it for overflow: an
// exponent such as "@-3NNNNNNNNNNNN" in base 34 wraps around and crashes the reading. Every
// exponent we let through stays below this many bits, so sums, products and powers of such
// numbers keep far inside the word.
constexpr double MaxExponentBits = 1099511627776.0; // 2^40
// Powers need a limit of their own: an operand near 2^40 exponent bits raised to an e near 2^31
// would need about 2^71, more than a 64-bit word holds.
constexpr double MaxPowerExponentBits = 1152921504606846976.0; // 2^60

const char* const ExponentOutOfRange = "Floating-point exponent out of range";

// Looks only at the digits after "@", which GMP reads in the same base as the mantissa. The limit
// is converted from bits to digits of that base: in base 10 it is about 3.3e11, so
// "1@300000000000" passes and "1@400000000000" does not.
bool exponentInRange(const std::string& text, int base) {
    const std::size_t at = text.find('@');
    if (at == std::string::npos) return true;
    std::size_t i = at + 1;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const double limit = MaxExponentBits / std::log2(static_cast<double>(base));
    // A double cannot wrap around on a long digit string, and the loop leaves as soon as the limit
    // is passed.
    double value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // 99 is above every base GMP accepts, so a character that is no digit ends the scan.
        int d = 99;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        if (d >= base) break; // GMP refuses or stops here; its own check decides
        value = value * base + d;
        if (value > limit) return false;
    }
    return true;
}

// The exponent is checked before GMP sees the text. A bad exponent throws, while unreadable text
// only returns false, so that EstimatePowerDigits can answer 0 for it and readFloat can throw the
// caller's message.
bool tryReadFloat(Mpf& f, const std::string& text, int base) {
    if (!exponentInRange(text, base)) throw EngineError(ExponentOutOfRange);
    return mpf_set_str(f, text.c_str(), base) == 0;
}

// Refuses a^e when its binary exponent would leave the range GMP can hold.
void ensurePowerInRange(mpf_srcptr a, unsigned long e) {
    // Zero has no meaningful binary exponent, and its powers cannot grow.
    if (mpf_sgn(a) == 0) return;
    signed long exp2 = 0;
    mpf_get_d_2exp(&exp2, a);
    // The product is formed in double because it could overflow a machine word, which is the very
    // case being tested.
    if (std::fabs(static_cast<double>(exp2)) * static_cast<double>(e) > MaxPowerExponentBits)
        throw EngineError(ExponentOutOfRange);
}

void readFloat(Mpf& f, const std::string& text, int base, const char* error) {
    if (!tryReadFloat(f, text, base)) throw EngineError(error);
}

// GMP delivers the digits and the exponent separately, without a radix point: 3.14 in base 10
// comes back as "314" with e = 1. FormatFloatText puts them together. Zero yields an empty digit
// string, so the sign is taken from the number itself.
std::string toText(mpf_srcptr f, int base, long floatDigits) {
    // One digit fewer than floatDigits is requested, but at least one: a request for 0 digits
    // would make GMP return as many as the number holds.
    const std::size_t asked = static_cast<std::size_t>(floatDigits > 2 ? floatDigits - 1 : 1);
    std::string d(asked + 2, '\0');
    mp_exp_t e = 0;
    mpf_get_str(d.data(), &e, base, asked, f);
    d.resize(std::strlen(d.c_str()));
    return FormatFloatText(mpf_sgn(f), std::move(d), e, floatDigits);
}

// log2 of abs(z), for size estimates; 0 for zero.
double log2Abs(mpz_srcptr z) {
    if (mpz_sgn(z) == 0) return 0;
    signed long exp2 = 0;
    const double d = std::fabs(mpz_get_d_2exp(&exp2, z));
    // d lies in [0.5, 1), so numbers far beyond the range of a double still work. For z = 8, d =
    // 0.5 and exp2 = 4 give 4 - 1 = 3.
    return static_cast<double>(exp2) + std::log2(d);
}

// lgamma(n + 1) is the natural logarithm of n!. For n = 5 this gives log2(120), about 6.9, without
// computing the factorial.
double log2Factorial(double n) { return std::lgamma(n + 1) / std::log(2.0); }

// Below this size lgamma differences estimate binomial sizes well; above it they cancel out.
constexpr double ExactSizeBits = 50;

std::string rootSignMessage(unsigned long n, const char* tail) { return std::to_string(n) + tail; }

// Shared frame of the two-operand functions: read both, run op, write the result. op takes raw GMP
// pointers, so functions such as mpz_add can be passed directly. Separate messages ea and eb show
// which operand was refused.
template <class Op>
std::string intBinary(const std::string& a, const std::string& b, int base, const char* ea,
                      const char* eb, Op op) {
    Mpz x, y, r;
    ReadInt(x, a, base, ea);
    ReadInt(y, b, base, eb);
    op(r.get(), x.get(), y.get());
    return IntToText(r, base);
}

template <class Op>
std::string intUnary(const std::string& a, int base, const char* ea, Op op) {
    Mpz x, r;
    ReadInt(x, a, base, ea);
    op(r.get(), x.get());
    return IntToText(r, base);
}

void requireNonZero(mpz_srcptr divisor) {
    // Callers test the divisor first; this keeps a stray zero from reaching GMP's division.
    if (mpz_sgn(divisor) == 0) throw EngineError("Invalid denominator");
}

} // namespace

std::string IntAdd(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #6", "Internal Error #7", mpz_add);
}

std::string IntSub(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #101", "Internal Error #8", mpz_sub);
}

std::string IntMul(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #16", "Internal Error #17", mpz_mul);
}

// Rounds the quotient down, so a = q * b + r holds and a nonzero remainder has the sign of the
// divisor: -7 by 3 gives -3 and 2, 7 by -3 gives -3 and -2.
TextPair IntDivMod(const std::string& a, const std::string& b, int base) {
    Mpz x, y, q, r;
    ReadInt(x, a, base, "Internal Error #20");
    ReadInt(y, b, base, "Internal Error #21");
    requireNonZero(y);
    mpz_fdiv_qr(q, r, x, y);
    return {IntToText(q, base), IntToText(r, base)};
}

std::string IntDivFloor(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #22", "Internal Error #23",
                     [](mpz_ptr r, mpz_srcptr x, mpz_srcptr y) {
                         requireNonZero(y);
                         mpz_fdiv_q(r, x, y);
                     });
}

std::string IntMod(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #24", "Internal Error #25",
                     [](mpz_ptr r, mpz_srcptr x, mpz_srcptr y) {
                         requireNonZero(y);
                         // mpz_mod ignores the divisor's sign and never returns a negative result.
                         // With a negative divisor it therefore differs from the remainder of
                         // IntDivMod: 7 and -3 give 1 here and -2 there.
                         mpz_mod(r, x, y);
                     });
}

std::string IntSubMul(const std::string& a, const std::string& b, const std::string& c, int base) {
    Mpz x, y, z;
    ReadInt(x, a, base, "Internal Error #26");
    ReadInt(y, b, base, "Internal Error #27");
    ReadInt(z, c, base, "Internal Error #28");
    // Computes a - b * c in place; x is both the minuend and the result.
    mpz_submul(x, y, z);
    return IntToText(x, base);
}

std::string IntNeg(const std::string& a, int base) {
    return intUnary(a, base, "Internal Error #18", mpz_neg);
}

std::string IntAbs(const std::string& a, int base) {
    return intUnary(a, base, "Internal Error #19", mpz_abs);
}

std::string IntSqrt(const std::string& a, int base) {
    return intUnary(a, base, "Internal Error #5", [](mpz_ptr r, mpz_srcptr x) {
        // GMP raises a fatal error for the root of a negative number, so the sign is tested first.
        // The root is rounded down: 17 gives 4.
        if (mpz_sgn(x) < 0) throw EngineError("square root can't be negative #33");
        mpz_sqrt(r, x);
    });
}

TextPair IntSqrtRem(const std::string& a, int base) {
    Mpz x, s, r;
    ReadInt(x, a, base, "Internal Error #100");
    if (mpz_sgn(x) < 0) throw EngineError("square root can't be negative #33");
    // Root and remainder satisfy a = s * s + r: 17 gives 4 and 1.
    mpz_sqrtrem(s, r, x);
    return {IntToText(s, base), IntToText(r, base)};
}

// Gives the root cut towards zero and the rest a - r^n. The rest has the sign of a: for a = -30
// and n = 3 the root is -3 and the rest is -30 + 27 = -3.
TextPair IntRootRem(const std::string& a, unsigned long n, int base) {
    Mpz x, r, p;
    ReadInt(x, a, base, "Internal Error #30");
    // A root index of 0, like an even root of a negative number, is a fatal error inside GMP, so
    // both are refused beforehand.
    if (n == 0) throw EngineError("Invalid value: the root index must be at least 1");
    if (n % 2 == 0 && mpz_sgn(x) < 0)
        throw EngineError(rootSignMessage(n, "th root can't be negative #34"));
    std::string rest = "0";
    // mpz_root returns nonzero for an exact root; the rest then stays "0" and the power need not
    // be computed.
    if (mpz_root(r, x, n) == 0) {
        mpz_pow_ui(p, r, n);
        mpz_sub(p, x, p);
        rest = IntToText(p, base);
    }
    return {IntToText(r, base), rest};
}

std::string IntPower(const std::string& a, unsigned long e, int base) {
    Mpz x, r;
    ReadInt(x, a, base, "Internal Error #15");
    // 0, 1 and -1 keep a one-digit result for every e and skip the estimate. Otherwise the result
    // has about e * log2(a) bits: 10^1000 needs about 3322. The check must come before mpz_pow_ui,
    // which cannot report failure.
    if (mpz_cmpabs_ui(x, 1) > 0) EnsureResultFits(log2Abs(x) * static_cast<double>(e), base);
    mpz_pow_ui(r, x, e);
    return IntToText(r, base);
}

std::string IntFactorial(unsigned long n, int base) {
    EnsureResultFits(log2Factorial(static_cast<double>(n)), base);
    Mpz r;
    mpz_fac_ui(r, n);
    return IntToText(r, base);
}

std::string IntPermutations(const std::string& a, unsigned long k, int base) {
    Mpz x, c, f;
    ReadInt(x, a, base, "Internal Error #35");
    // k is unsigned, so this refuses a negative a as well as a k above a.
    if (mpz_cmp_ui(x, k) < 0) throw EngineError("Invalid value (#107)");
    // a!/(a-k)! has at most k * log2(a) bits; lgamma gives the size while the difference of
    // two lgamma values keeps its precision.
    const double la = log2Abs(x);
    // Above the limit the simple upper bound k * log2(a) is used.
    const double bits = la < ExactSizeBits
                            ? log2Factorial(mpz_get_d(x)) -
                                  log2Factorial(mpz_get_d(x) - static_cast<double>(k))
                            : la * static_cast<double>(k);
    // The extra bit keeps a rounding error just below zero from turning into a negative estimate,
    // which EnsureResultFits would refuse.
    EnsureResultFits(bits + 1, base);
    // Uses a!/(a-k)! = C(a, k) * k!, which also works when a is too large for a machine integer.
    // For a = 5 and k = 2 it is 10 * 2 = 20.
    mpz_bin_ui(c, x, k);
    mpz_fac_ui(f, k);
    mpz_mul(c, c, f);
    return IntToText(c, base);
}

std::string IntCombinations(const std::string& a, unsigned long k, int base) {
    Mpz x, r;
    ReadInt(x, a, base, "Internal Error (#9)");
    // GMP also takes negative a: C(a, k) = (-1)^k C(-a + k - 1, k).
    Mpz top;
    mpz_abs(top, x);
    // top becomes abs(a) + k, one more than the identity needs, so the estimate errs on the high
    // side. For a = -3 and k = 2 it measures C(5, 2) = 10, while the result is 6.
    if (mpz_sgn(x) < 0) mpz_add_ui(top, top, k);
    const double lt = log2Abs(top);
    double bits;
    // This case must be split off first: t - k below would be negative, and lgamma would give no
    // usable size.
    if (mpz_sgn(x) >= 0 && mpz_cmp_ui(x, k) < 0) {
        bits = 1; // C(a, k) = 0
    } else if (lt < ExactSizeBits) {
        const double t = mpz_get_d(top);
        // C(t, k) equals C(t, t - k), so the smaller of the two can stand for k.
        const double j = std::min(static_cast<double>(k), t - static_cast<double>(k));
        // For t = 5 and k = 2 this is log2(120 / (2 * 6)), about 3.3 bits for the result 10.
        bits = log2Factorial(t) - log2Factorial(j) - log2Factorial(t - j);
    } else {
        bits = lt * static_cast<double>(k);
    }
    EnsureResultFits(bits + 1, base);
    mpz_bin_ui(r, x, k);
    return IntToText(r, base);
}

std::string IntGCD(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #12", "Internal Error #13", mpz_gcd);
}

std::string IntLCM(const std::string& a, const std::string& b, int base) {
    return intBinary(a, b, base, "Internal Error #10", "Internal Error #11", mpz_lcm);
}

int IntCompare(const std::string& a, const std::string& b, int base) {
    Mpz x, y;
    ReadInt(x, a, base, "Internal Error #3");
    ReadInt(y, b, base, "Internal Error #4");
    const int c = mpz_cmp(x, y);
    // mpz_cmp promises only the sign of its result; this reduces it to -1, 0 or 1.
    return (c > 0) - (c < 0);
}

int IntSign(const std::string& a, int base) {
    Mpz x;
    ReadInt(x, a, base, "Internal Error #1");
    return mpz_sgn(x);
}

long IntBitLength(const std::string& a, int base) {
    Mpz x;
    ReadInt(x, a, base, "Internal Error #300");
    // The sign is ignored and zero counts as one bit: 255 gives 8, 256 gives 9.
    return static_cast<long>(mpz_sizeinbase(x, 2));
}

int IntProbablePrime(const std::string& a, int reps, int base) {
    Mpz x;
    ReadInt(x, a, base, "Internal Error #39");
    // 2 means certainly prime, 1 probably prime, 0 composite. More reps lower the chance that a
    // composite passes as 1.
    return mpz_probab_prime_p(x, reps);
}

std::string IntNextPrime(const std::string& a, int base) {
    Mpz x, r;
    ReadInt(x, a, base, "Internal Error #6");
    // The result is strictly greater than a, so 7 gives 11; GMP finds it with a probabilistic
    // test.
    mpz_nextprime(r, x);
    return IntToText(r, base);
}

std::string IntConvertBase(const std::string& a, int fromBase, int toBase) {
    Mpz x;
    ReadInt(x, a, fromBase, "Internal Error #103");
    return IntToText(x, toBase);
}

// ---- floating point ----

namespace {

// Floating counterpart of intBinary. Operands and result share one precision, and the number of
// digits shown follows from that precision and the base.
template <class Op>
std::string floatBinary(const std::string& a, const std::string& b, int base, long precision,
                        const char* ea, const char* eb, Op op) {
    Mpf x(precision), y(precision), r(precision);
    readFloat(x, a, base, ea);
    readFloat(y, b, base, eb);
    op(r.get(), x.get(), y.get());
    return toText(r, base, FloatDigits(precision, base));
}

// The product, quotient and power have no call-site number of their own; an operand that
// passes the check but that GMP still refuses (a lone "." or "@5") is reported as what it is.
constexpr const char* UnreadableOperand = "Invalid number";

} // namespace

std::string FloatAdd(const std::string& a, const std::string& b, int base, long precision) {
    return floatBinary(a, b, base, precision, "Internal Error #36", "Internal Error #37",
                       mpf_add);
}

std::string FloatSub(const std::string& a, const std::string& b, int base, long precision) {
    return floatBinary(a, b, base, precision, "Internal Error #38", "Internal Error #106",
                       mpf_sub);
}

std::string FloatMul(const std::string& a, const std::string& b, int base, long precision) {
    return floatBinary(a, b, base, precision, UnreadableOperand, UnreadableOperand, mpf_mul);
}

std::string FloatDiv(const std::string& a, const std::string& b, int base, long precision) {
    return floatBinary(a, b, base, precision, UnreadableOperand, UnreadableOperand,
                       [](mpf_ptr r, mpf_srcptr x, mpf_srcptr y) {
                           // GMP traps on a zero divisor, so it has to be caught before mpf_div.
                           if (mpf_sgn(y) == 0) throw EngineError("Invalid denominator");
                           mpf_div(r, x, y);
                       });
}

std::string FloatSqrt(const std::string& a, int base, long precision) {
    Mpf x(precision), r(precision);
    readFloat(x, a, base, "Internal Error #14");
    if (mpf_sgn(x) < 0) throw EngineError("square root can't be negative #31");
    mpf_sqrt(r, x);
    return toText(r, base, FloatDigits(precision, base));
}

// Newton's step for the n-th root is q = ((n-1) * b + c / b^(n-1)) / n. For c = 10 and n = 2 the
// start is 3, followed by 3.1667 and 3.1623. For n = 1 the first step yields c itself.
std::string FloatRoot(const std::string& a, unsigned long n, int base, long precision) {
    Mpf c(precision);
    readFloat(c, a, base, "Internal Error #104");
    if (n == 0) throw EngineError("Invalid value: the root index must be at least 1");
    if (n % 2 == 0 && mpf_sgn(c) < 0)
        throw EngineError(rootSignMessage(n, "th root can't be negative #105"));
    // For zero and n above 1 each estimate would only shrink by (n-1)/n, and the relative test
    // below would never end the loop.
    if (mpf_sgn(c) == 0) return "0.";

    // Start from the integer root of the integer part (or from 1 below 1) and refine with
    // Newton's step until two estimates agree to the precision.
    Mpf b(precision), q(precision), power(precision), quotient(precision), diff(precision);
    signed long exp2 = 0;
    // Now abs(c) = mant * 2^exp2 with mant in [0.5, 1).
    const double mant = std::fabs(mpf_get_d_2exp(&exp2, c));
    if (exp2 > 65536 || exp2 < -64) {
        // Far from 1 the integer part would be huge, and 1 as a start would creep towards a
        // tiny root by a factor (n-1)/n a step; start from the double's estimate instead.
        const long nn = static_cast<long>(std::min<unsigned long>(n, 1ul << 40));
        long whole = exp2 / nn, part = exp2 % nn;
        // C++ division truncates towards zero, so a negative exp2 can leave a negative part. The
        // correction makes whole the floor and keeps part in 0..nn-1: exp2 = -100 and n = 3 go
        // from -33 and -1 to -34 and 2.
        if (part < 0) {
            part += nn;
            whole -= 1;
        }
        // Only the fractional share of the exponent goes through the double, which keeps start
        // between 0.5 and 2. The shift by whole bits follows on the GMP number, where range is no
        // problem.
        const double start = std::exp2((std::log2(mant) + static_cast<double>(part)) /
                                       static_cast<double>(nn));
        mpf_set_d(b, mpf_sgn(c) < 0 ? -start : start);
        if (whole >= 0)
            mpf_mul_2exp(b, b, static_cast<mp_bitcnt_t>(whole));
        else
            mpf_div_2exp(b, b, static_cast<mp_bitcnt_t>(-whole));
    } else {
        Mpz t;
        // The conversion cuts towards zero, so anything between -1 and 1 becomes 0 and takes the
        // start value 1 or -1. A negative c has an odd n here, which mpz_root accepts.
        mpz_set_f(t, c);
        if (mpz_sgn(t) != 0) {
            mpz_root(t, t, n);
            mpf_set_z(b, t);
        } else {
            mpf_set_si(b, mpf_sgn(c) < 0 ? -1 : 1);
        }
    }
    // Two bits less than the precision leave room for rounding in the last places.
    const mp_bitcnt_t eqBits = precision > 2 ? static_cast<mp_bitcnt_t>(precision - 2) : 1;
    for (;;) {
        mpf_mul_ui(q, b, n - 1);
        mpf_pow_ui(power, b, n - 1);
        mpf_div(quotient, c, power);
        mpf_add(q, q, quotient);
        mpf_div_ui(q, q, n);
        if (mpf_eq(b, q, eqBits)) break;
        // Rounding can make the last estimates straddle a power of two, where the bitwise test
        // never agrees; a relative difference below the precision ends the loop as well.
        mpf_sub(diff, b, q);
        mpf_abs(diff, diff);
        // power is reused as the tolerance: abs(q) * 2^-eqBits.
        mpf_div_2exp(power, q, eqBits);
        mpf_abs(power, power);
        if (mpf_cmp(diff, power) <= 0) break;
        // The new estimate moves into b without copying its digits; q is overwritten at the top of
        // the next round.
        mpf_swap(b, q);
        // An estimate of zero would make the next division by b^(n-1) trap, so the search restarts
        // from 1 or -1.
        if (mpf_sgn(b) == 0) mpf_set_si(b, mpf_sgn(c));
    }
    return toText(b, base, FloatDigits(precision, base));
}

std::string FloatPower(const std::string& a, unsigned long e, int base, long precision) {
    Mpf x(precision), r(precision);
    readFloat(x, a, base, UnreadableOperand);
    // Has to run before mpf_pow_ui, which would let the exponent wrap around unnoticed.
    ensurePowerInRange(x, e);
    mpf_pow_ui(r, x, e);
    return toText(r, base, FloatDigits(precision, base));
}

int FloatSign(const std::string& a, int base, long precision) {
    Mpf x(precision);
    readFloat(x, a, base, "Internal Error #2");
    return mpf_sgn(x);
}

std::string FloatConvertBase(const std::string& a, int fromBase, int toBase, long precision) {
    Mpf x(precision);
    readFloat(x, a, fromBase, "Internal Error #29");
    return toText(x, toBase, FloatDigits(precision, fromBase));
}

// Unreadable text gives 0, but an exponent out of range still throws, for the operand as well as
// for the power.
long EstimatePowerDigits(const std::string& a, unsigned long e, int base, long precision) {
    Mpf x(precision), r(precision);
    if (!tryReadFloat(x, a, base)) return 0;
    ensurePowerInRange(x, e);
    mpf_pow_ui(r, x, e);
    const long digits = FloatDigits(precision, base);
    // The same digit count as in toText, so a value that rounds up to the next power of the base
    // is counted as it would be shown.
    const std::size_t asked = static_cast<std::size_t>(digits > 2 ? digits - 1 : 1);
    std::string d(asked + 2, '\0');
    mp_exp_t exp = 0;
    mpf_get_str(d.data(), &exp, base, asked, r);
    // The value is 0.D * base^exp, so exp is the number of digits before the radix point: 10^3 has
    // D = 1 and exp = 4. Results below 1 give 0 or a negative number, such as -2 for 0.001.
    return exp;
}

} // namespace qz
