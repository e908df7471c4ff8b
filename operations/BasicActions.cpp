// The Basic Operations and Miscellaneous actions: check, choose integer or floating point,
// compute, group.
#include "BasicActions.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "NumberText.h"
#include "OperandCheck.h"

#include <algorithm>
#include <cctype>

namespace qz {

namespace {

// Takes the base as its own argument because ConvertBase writes its result in the target base,
// which can differ from the base in the settings. With DigitGrouping off the text passes through
// unchanged.
std::string grouped(std::string text, const CalcSettings& s, int base) {
    if (!s.DigitGrouping) return text;
    return InsertDigitGrouping(text, base);
}

std::string grouped(std::string text, const CalcSettings& s) {
    return grouped(std::move(text), s, s.NumberBase);
}

using IntOp = std::string (*)(const std::string&, const std::string&, int);
using FloatOp = std::string (*)(const std::string&, const std::string&, int, long);

// One kind is found for the pair of operands, so both always go to the same engine function: the
// exact one only when the check reports okInteger, otherwise the floating one with FloatPrecision.
ResultText arithmetic(std::string a, std::string b, const CalcSettings& s, Host& host,
                      IntOp intOp, FloatOp floatOp) {
    // Held as a named local so that it lives until the function returns or an engine error unwinds
    // it; a temporary would end on this line.
    WorkingStatus status(host);
    const int kind = CheckOperandsShown(a, b, s.NumberBase, host);
    if (kind == okInvalid) return std::nullopt;
    std::string r = kind == okInteger ? intOp(a, b, s.NumberBase)
                                      : floatOp(a, b, s.NumberBase, s.FloatPrecision);
    return grouped(std::move(r), s);
}

ResultText gcdOrLcm(std::string a, std::string b, const CalcSettings& s, Host& host, IntOp op) {
    WorkingStatus status(host);
    const int kind = CheckOperandsShown(a, b, s.NumberBase, host);
    // Floating operands are refused along with invalid ones, since there is no floating version of
    // these two operations to fall back on.
    if (kind != okInteger) {
        host.showMessage(MsgInvalidValue);
        return std::nullopt;
    }
    return grouped(op(a, b, s.NumberBase), s);
}

} // namespace

ResultText ComputeSum(std::string a, std::string b, const CalcSettings& s, Host& host) {
    return arithmetic(std::move(a), std::move(b), s, host, IntAdd, FloatAdd);
}

ResultText ComputeDifference(std::string a, std::string b, const CalcSettings& s, Host& host) {
    return arithmetic(std::move(a), std::move(b), s, host, IntSub, FloatSub);
}

ResultText ComputeProduct(std::string a, std::string b, const CalcSettings& s, Host& host) {
    return arithmetic(std::move(a), std::move(b), s, host, IntMul, FloatMul);
}

// With asFloatingPoint off, integers 17 and 5 give the pair 3 and 2. With it on, or with a
// floating operand, there is one quotient and no remainder.
ResultPair ComputeQuotient(std::string dividend, std::string divisor, bool asFloatingPoint,
                           const CalcSettings& s, Host& host) {
    WorkingStatus status(host);
    int kind = CheckOperandsShown(dividend, divisor, s.NumberBase, host);
    if (kind == okInvalid) return std::nullopt;
    // This must follow the okInvalid test: overwriting the kind earlier would let rejected text
    // reach the floating functions below.
    if (asFloatingPoint) kind = okFloat;
    // The sign is read with the function that matches the final kind, so an integer divisor goes
    // through FloatSign when a floating quotient was asked for. The test has to come before either
    // division, as GMP does not return from an integer division by zero.
    const bool zero = kind == okInteger
                          ? IntSign(divisor, s.NumberBase) == 0
                          : FloatSign(divisor, s.NumberBase, s.FloatPrecision) == 0;
    if (zero) {
        host.showMessage(MsgInvalidDenominator);
        return std::nullopt;
    }
    if (kind == okFloat) {
        return TextPair{grouped(FloatDiv(dividend, divisor, s.NumberBase, s.FloatPrecision), s),
                        "N/A"};
    }
    TextPair r = IntDivMod(dividend, divisor, s.NumberBase);
    return TextPair{grouped(std::move(r.first), s), grouped(std::move(r.second), s)};
}

// A floating base is computed at once, whatever the size of the result. Only an integer base can
// lead to the question, because only an exact power has to produce every digit.
ResultText ComputePower(std::string base, int exponent, const CalcSettings& s, Host& host) {
    WorkingStatus status(host);
    const int kind = CheckOperandShown(base, s.NumberBase, host);
    if (kind == okInvalid) return std::nullopt;
    // Refused before the cast below, which would turn -1 into the largest unsigned long.
    if (exponent < 0) {
        host.showMessage(MsgInvalidValue);
        return std::nullopt;
    }
    const auto e = static_cast<unsigned long>(exponent);
    if (kind == okFloat) return grouped(FloatPower(base, e, s.NumberBase, s.FloatPrecision), s);

    // The length is estimated first so that the question comes before the costly work. For 10 to
    // the power 2000000 in base 10 it is about 2000001, above LongPowerDigits, so the user is
    // asked; an estimate of exactly 1000000 is not questioned.
    const long digits = EstimatePowerDigits(base, e, s.NumberBase, s.FloatPrecision);
    bool asFloat = false;
    if (digits > LongPowerDigits) {
        const std::string text = "Result will have about " + std::to_string(digits) +
                                 " digits.\r\nShould I calculate as FLOATING POINT instead?";
        // Any answer but Yes keeps the exact calculation; it does not cancel the action.
        asFloat = host.ask(CaptionLongCalculation, text, Buttons::YesNo) == Answer::Yes;
    }
    std::string r = asFloat ? FloatPower(base, e, s.NumberBase, s.FloatPrecision)
                            : IntPower(base, e, s.NumberBase);
    return grouped(std::move(r), s);
}

// For integers the pair is the root and what is left over: 30 with index 3 gives 3 and 3, as 27 +
// 3 = 30. A floating radicand gives a floating root even when asFloatingPoint is off.
ResultPair ComputeRoot(std::string radicand, int index, bool asFloatingPoint,
                       const CalcSettings& s, Host& host) {
    WorkingStatus status(host);
    const int kind = CheckOperandShown(radicand, s.NumberBase, host);
    if (kind == okInvalid) return std::nullopt;
    // GMP has no 0th root; the index box allows 0, so it stops here.
    if (index <= 0) {
        // Negative indices end here too, so the cast below sees only values from 1 up.
        host.showMessage(MsgRootIndexZero);
        return std::nullopt;
    }
    const auto n = static_cast<unsigned long>(index);
    if (asFloatingPoint || kind == okFloat) {
        std::string root = n == 2 ? FloatSqrt(radicand, s.NumberBase, s.FloatPrecision)
                                  : FloatRoot(radicand, n, s.NumberBase, s.FloatPrecision);
        return TextPair{grouped(std::move(root), s), "N/A"};
    }
    // Index 2 has its own square root function; the other indices, 1 included, use the general
    // one.
    TextPair r = n == 2 ? IntSqrtRem(radicand, s.NumberBase)
                        : IntRootRem(radicand, n, s.NumberBase);
    return TextPair{grouped(std::move(r.first), s), grouped(std::move(r.second), s)};
}

ResultText ComputeFactorial(int n, const CalcSettings& s, Host& host) {
    WorkingStatus status(host);
    // The spin value is decimal, but it is judged as number text of the current base.
    std::string text = std::to_string(n);
    // Zero is refused like the negative values, so the smallest accepted n is 1.
    if (CheckOperandShown(text, s.NumberBase, host) != okInteger || n < 1) {
        host.showMessage(MsgInvalidValue);
        return std::nullopt;
    }
    // The number n is passed on, not the checked text: in base 16, n = 10 still means ten, and the
    // base only shapes the result.
    return grouped(IntFactorial(static_cast<unsigned long>(n), s.NumberBase), s);
}

ResultText ComputeGCD(std::string a, std::string b, const CalcSettings& s, Host& host) {
    return gcdOrLcm(std::move(a), std::move(b), s, host, IntGCD);
}

ResultText ComputeLCM(std::string a, std::string b, const CalcSettings& s, Host& host) {
    return gcdOrLcm(std::move(a), std::move(b), s, host, IntLCM);
}

ResultText ConvertBase(std::string number, int sourceBase, int targetBase, bool upperCase,
                       const CalcSettings& s, Host& host) {
    WorkingStatus status(host);
    // Both bases are tested before the source base is used to judge the number.
    if (!IsValidBase(sourceBase) || !IsValidBase(targetBase)) {
        host.showMessage(MsgInvalidValue);
        return std::nullopt;
    }
    // The check and the floating digit count work in the source base.
    const int kind = CheckOperandShown(number, sourceBase, host);
    if (kind == okInvalid) {
        host.showMessage(MsgInvalidValue);
        return std::nullopt;
    }
    std::string r = kind == okInteger
                        ? IntConvertBase(number, sourceBase, targetBase)
                        : FloatConvertBase(number, sourceBase, targetBase, s.FloatPrecision);
    if (upperCase) {
        // The lambda takes unsigned char because toupper is undefined for negative values other
        // than EOF, which a plain char may hold.
        std::transform(r.begin(), r.end(), r.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    // Grouping uses the target base's separator.
    return grouped(std::move(r), s, targetBase);
}

namespace {

using CountOp = std::string (*)(const std::string&, unsigned long, int);

// Valid input returns from the inner test; every refusal falls through to the one message at the
// end.
ResultText countSelections(std::string n, int k, const CalcSettings& s, Host& host, CountOp op) {
    WorkingStatus status(host);
    const int kind = CheckOperandShown(n, s.NumberBase, host);
    if (kind == okInteger && k >= 0) {
        // n is compared as a big integer because its text may exceed any machine type, while k is
        // an int.
        Mpz value;
        ReadInt(value, n, s.NumberBase, "Internal Error #350");
        // Since k is at least 0 here, this also refuses a negative n. Equality is allowed: 5 out
        // of 5 passes, 6 out of 5 does not.
        if (mpz_cmp_si(value, k) >= 0)
            return grouped(op(n, static_cast<unsigned long>(k), s.NumberBase), s);
    }
    host.showMessage(MsgInvalidValue);
    return std::nullopt;
}

} // namespace

ResultText ComputePermutations(std::string n, int k, const CalcSettings& s, Host& host) {
    return countSelections(std::move(n), k, s, host, IntPermutations);
}

ResultText ComputeCombinations(std::string n, int k, const CalcSettings& s, Host& host) {
    return countSelections(std::move(n), k, s, host, IntCombinations);
}

} // namespace qz
