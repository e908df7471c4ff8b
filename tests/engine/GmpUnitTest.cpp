// Integer and floating operations on text.
#include "EngineError.h"
#include "NumberText.h"
#include "gmpUnit.h"

#include "MessageOf.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>

namespace qz {
namespace {

using test::messageOf;

// Operands and results are texts in the given base. Letters are read in either case and written in
// lower case: A times a in base 16 is 100, written 64.
TEST(IntegerOperations, EdgeCases) {
    EXPECT_EQ(IntAdd("-5", "3", 10), "-2");
    EXPECT_EQ(IntSub("3", "5", 10), "-2");
    EXPECT_EQ(IntMul("0", "-7", 10), "0");
    // The quotient is rounded down, not towards zero: -7 = -4*2 + 1, and 7 = (-4)*(-2) - 1. A
    // remainder that is not zero therefore has the sign of the divisor.
    EXPECT_EQ(IntDivMod("-7", "2", 10).first, "-4");
    EXPECT_EQ(IntDivMod("-7", "2", 10).second, "1");
    EXPECT_EQ(IntDivMod("7", "-2", 10).first, "-4");
    EXPECT_EQ(IntDivMod("7", "-2", 10).second, "-1");
    EXPECT_EQ(IntMod("-7", "2", 10), "1");
    EXPECT_EQ(IntDivFloor("-7", "2", 10), "-4");
    // The product of the last two operands is taken from the first: 10 - 3*4 = -2.
    EXPECT_EQ(IntSubMul("10", "3", "4", 10), "-2");
    EXPECT_EQ(IntNeg("-0", 10), "0");
    EXPECT_EQ(IntAbs("-ff", 16), "ff");
    EXPECT_EQ(IntSqrt("17", 10), "4");
    EXPECT_EQ(IntAdd("ff", "1", 16), "100");
    EXPECT_EQ(IntMul("A", "a", 16), "64");
    EXPECT_EQ(IntSqrtRem("17", 10).first, "4");
    EXPECT_EQ(IntSqrtRem("17", 10).second, "1");
    EXPECT_EQ(IntRootRem("-27", 3, 10).first, "-3");
    EXPECT_EQ(IntRootRem("-27", 3, 10).second, "0");
    // Unlike the division, the root is cut towards zero, and the remainder keeps the sign of the
    // operand: -30 = (-3)^3 - 3.
    EXPECT_EQ(IntRootRem("-30", 3, 10).first, "-3");
    EXPECT_EQ(IntRootRem("-30", 3, 10).second, "-3");
    EXPECT_EQ(IntPower("2", 0, 10), "1");
    EXPECT_EQ(IntPower("0", 0, 10), "1");
    // The exponent alone must not cause a refusal, because powers of -1 do not grow. It is odd, so
    // the sign stays.
    EXPECT_EQ(IntPower("-1", 2147483647, 10), "-1");
    EXPECT_EQ(IntPermutations("5", 2, 10), "20");
    EXPECT_EQ(IntCombinations("5", 2, 10), "10");
    EXPECT_EQ(IntCombinations("5", 0, 10), "1");
    EXPECT_EQ(IntFactorial(0, 10), "1");
    EXPECT_EQ(IntFactorial(20, 16), "21c3677c82b40000");
    EXPECT_EQ(IntGCD("-12", "18", 10), "6");
    EXPECT_EQ(IntGCD("0", "0", 10), "0");
    EXPECT_EQ(IntLCM("-4", "6", 10), "12");
    EXPECT_EQ(IntConvertBase("255", 10, 16), "ff");
    EXPECT_EQ(IntConvertBase("-ff", 16, 2), "-11111111");
    // Zero counts as one bit, so a caller gets a length of at least 1.
    EXPECT_EQ(IntBitLength("0", 10), 1);
    EXPECT_EQ(IntBitLength("255", 10), 8);
    EXPECT_EQ(IntCompare("-3", "2", 10), -1);
    EXPECT_EQ(IntSign("-0", 10), 0);
    // The answer follows GMP's scale, where 2 means certainly prime, 1 probably prime and 0
    // composite.
    EXPECT_EQ(IntProbablePrime("97", 25, 10), 2);
    EXPECT_EQ(IntNextPrime("100", 10), "101");
}

// The number in a message tells which operand could not be read: IntAdd gives #6 for the first and
// #7 for the second. Numbers are shared between functions, as IntNextPrime also gives #6. Choosing
// more items than there are, a zero divisor and an even root of a negative number have messages of
// their own.
TEST(IntegerOperations, EachOperandHasItsOwnMessage) {
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { IntAdd(":", "1", 16); }, "Internal Error #6"},
        {[] { IntAdd("1", ":", 16); }, "Internal Error #7"},
        {[] { IntSub("", "1", 10); }, "Internal Error #101"},
        {[] { IntSub("1", "", 10); }, "Internal Error #8"},
        {[] { IntMul("x", "1", 10); }, "Internal Error #16"},
        {[] { IntDivMod("1", "y", 10); }, "Internal Error #21"},
        {[] { IntSqrtRem("-4", 10); }, "square root can't be negative #33"},
        {[] { IntSqrtRem("?", 16); }, "Internal Error #100"},
        {[] { IntRootRem("-16", 4, 10); }, "4th root can't be negative #34"},
        {[] { IntRootRem(".", 3, 10); }, "Internal Error #30"},
        {[] { IntPower("1.5", 2, 10); }, "Internal Error #15"},
        {[] { IntPermutations("2", 5, 10); }, "Invalid value (#107)"},
        {[] { IntCombinations("-", 1, 10); }, "Internal Error (#9)"},
        {[] { IntGCD("1", "-", 10); }, "Internal Error #13"},
        {[] { IntLCM("-", "1", 10); }, "Internal Error #10"},
        {[] { IntConvertBase("2", 2, 10); }, "Internal Error #103"},
        {[] { IntNextPrime("", 10); }, "Internal Error #6"},
        {[] { IntDivMod("1", "0", 10); }, "Invalid denominator"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(c.call), c.message);
}

// GMP ends the whole process when a number outgrows what it can hold, and no exception can be
// caught then. The size therefore has to be estimated before the call.
TEST(IntegerOperations, ResultsTooLargeForMemoryAreRefusedBeforeGmpSeesThem) {
    for (const auto& call : std::vector<std::function<void()>>{
             [] { IntFactorial(2147483647, 10); },
             [] { IntPower(std::string(1000, '9'), 2147483647, 10); },
             [] { IntPower("2", ULONG_MAX, 10); },
             [] { IntCombinations(std::string(400, '9'), 2147483647, 10); },
             [] { IntCombinations("-" + std::string(400, '9'), 2147483647, 10); },
             [] { IntPermutations(std::string(400, '9'), 2147483647, 10); },
         }) {
        const std::string m = messageOf(call);
        // Searching backwards from position 0 can match at the very start alone, so this asks
        // whether m begins with the phrase. The estimated size after it differs from case to case.
        EXPECT_EQ(m.rfind("Result too large: it would have about ", 0), 0u) << m;
    }
    // Large but reasonable sizes still compute.
    EXPECT_EQ(IntCombinations("4294967296", 2, 10), "9223372034707292160");
    // The value is (10^600 - 10^300)/2, which starts with 4999 and has 600 digits.
    EXPECT_EQ(IntCombinations("1" + std::string(300, '0'), 2, 10).size(), 600u);
    // 10^300 * (10^300 - 1) * (10^300 - 2) is just below 10^900, hence 900 digits.
    EXPECT_EQ(IntPermutations("1" + std::string(300, '0'), 3, 10).size(), 900u);
    EXPECT_EQ(IntPower("2", 100000, 10).size(), 30103u);
}

// The keyword keeps pedantic builds from warning about a type outside the C++ standard. The width
// is needed because the product of two 64-bit operands can reach 2^126.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Reference: digits of a 128-bit value in any base, written independently of GMP.
std::string reference(i128 v, int base) {
    // The loop below writes no digit for zero, so zero is answered here.
    if (v == 0) return "0";
    const bool neg = v < 0;
    // The sign is removed in unsigned arithmetic, because the lowest signed value has no positive
    // counterpart and negating it directly would overflow.
    u128 u = neg ? -static_cast<u128>(v) : static_cast<u128>(v);
    std::string s;
    while (u) {
        const int d = static_cast<int>(u % static_cast<unsigned>(base));
        // Digits come out lowest first, so each goes in front of the others. For 255 in base 16
        // the remainders are 15 and 15, giving ff.
        s.insert(s.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
        u /= static_cast<unsigned>(base);
    }
    return neg ? "-" + s : s;
}

TEST(IntegerOperations, AgreeWithMachineArithmeticOnRandomOperandsInEveryBase) {
    // The seed is fixed, so a failure comes back with the same operands on the next run.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        const int base = 2 + static_cast<int>(rng() % 35);
        // The shift of 0 to 59 places varies the size of the operand, from the full 64 bits down
        // to values between -16 and 15, and keeps its sign.
        const auto a = static_cast<i128>(static_cast<std::int64_t>(rng()) >> (rng() % 60));
        auto b = static_cast<i128>(static_cast<std::int64_t>(rng()) >> (rng() % 60));
        // A zero divisor would be undefined in the machine division below and is refused by
        // IntDivMod.
        if (b == 0) b = 1;
        const std::string ta = reference(a, base), tb = reference(b, base);
        ASSERT_EQ(IntAdd(ta, tb, base), reference(a + b, base));
        ASSERT_EQ(IntSub(ta, tb, base), reference(a - b, base));
        ASSERT_EQ(IntMul(ta, tb, base), reference(a * b, base));
        i128 q = a / b, r = a % b;
        // C++ cuts the quotient towards zero, so it is lowered by one when there is a remainder
        // whose sign differs from the divisor's. For -7 and 2, q = -3 and r = -1 become -4 and 1,
        // as IntDivMod gives.
        if (r != 0 && ((r < 0) != (b < 0))) { // floor division
            q -= 1;
            r += b;
        }
        const TextPair qr = IntDivMod(ta, tb, base);
        ASSERT_EQ(qr.first, reference(q, base)) << ta << " / " << tb << " base " << base;
        ASSERT_EQ(qr.second, reference(r, base));
        // Operands may use upper-case letters.
        std::string upper = ta;
        // Going through unsigned char matters, since toupper is undefined for negative values
        // other than EOF.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ASSERT_EQ(IntConvertBase(upper, base, 10), reference(a, 10));
    }
}

// A whole result keeps its point, as in 4. or 1024., and @ marks the exponent, because e is itself
// a digit in larger bases.
TEST(FloatOperations, EdgeCasesAt1024Bits) {
    const long p = 1024;
    EXPECT_EQ(FloatAdd("1.5", "2.5", 10, p), "4.");
    EXPECT_EQ(FloatSub("1", "1.5", 10, p), "-0.5");
    // 1024 bits hold about 308.25 decimal digits and 307 are shown. At 64 bits, with about 19.27,
    // 18 are shown.
    EXPECT_EQ(FloatDiv("1", "3", 10, p), "0." + std::string(307, '3'));
    EXPECT_EQ(FloatDiv("1", "8", 10, p), "0.125");
    EXPECT_EQ(FloatMul("1@200", "1@200", 10, p), "1.@400");
    const std::string sqrt2 = FloatSqrt("2", 10, p);
    EXPECT_EQ(sqrt2.substr(0, 12), "1.4142135623");
    EXPECT_EQ(sqrt2.size(), 308u); // 307 digits and the point
    EXPECT_EQ(FloatRoot("27", 3, 10, p), "3.");
    EXPECT_EQ(FloatRoot("-8", 3, 10, p), "-2.");
    EXPECT_EQ(FloatRoot("0", 5, 10, p), "0.");
    EXPECT_EQ(FloatRoot("0.5", 4, 10, p).substr(0, 9), "0.8408964");
    // A longer text such as -0.5000 would be cut to -0.500 and fail, so the result has to be
    // exactly -0.5.
    EXPECT_EQ(FloatRoot("-0.125", 3, 10, p).substr(0, 6), "-0.5");
    EXPECT_EQ(FloatPower("2", 10, 10, p), "1024.");
    EXPECT_EQ(FloatPower("-5", 2, 10, p), "25.");
    EXPECT_EQ(FloatDiv("-100", "2", 10, p), "-50.");
    // 10^1000000 is a 1 followed by a million zeros. A text that cannot be read gives 0 here and
    // no error.
    EXPECT_EQ(EstimatePowerDigits("10", 1000000, 10, p), 1000001);
    EXPECT_EQ(EstimatePowerDigits("9", 2, 10, p), 2);
    EXPECT_EQ(EstimatePowerDigits("1.5.", 2, 10, p), 0);
    EXPECT_EQ(FloatConvertBase("0.5", 10, 2, p), "0.1");
    EXPECT_EQ(FloatConvertBase("ff.8", 16, 10, p), "255.5");
    EXPECT_EQ(FloatSign("-0.0", 10, p), 0);
    EXPECT_EQ(FloatDiv("1", "3", 10, 64), "0." + std::string(18, '3'));
}

TEST(FloatOperations, NthRootsMatchPowersBack) {
    for (unsigned long n : {3ul, 5ul, 7ul, 10ul, 33ul}) {
        for (const char* x : {"2", "1000", "0.001", "123456789.123", "1@50"}) {
            const std::string r = FloatRoot(x, n, 10, 256);
            const std::string back = FloatPower(r, n, 10, 256);
            const std::string diff = FloatSub(back, x, 10, 256);
            // Dividing by x makes the error relative, so one bound serves for 0.001 as well as for
            // 1@50.
            const std::string rel = FloatDiv(diff, x, 10, 256);
            // The relative error must be near the precision (256 bits, 77 digits).
            const std::string mag = rel[0] == '-' ? rel.substr(1) : rel;
            const auto at = mag.find('@');
            // A tiny error can be written in three ways: as exact zero, with an exponent below
            // -60, or as a plain fraction. In the last form the search starts after "0.", and a
            // first other digit beyond index 62 means at least 61 zeros. The bound leaves room
            // below 77 digits, since raising to the nth power multiplies the root's error by about
            // n.
            const bool tiny = mag == "0." ||
                              (at != std::string::npos && std::stol(mag.substr(at + 1)) < -60) ||
                              mag.find_first_not_of('0', 2) > 62;
            ASSERT_TRUE(tiny) << x << "^(1/" << n << ") = " << r << " rel " << rel;
        }
    }
}

// An exponent can be out of range in the text itself, or become so in the result: 1@100000000000
// can be read, but its power would need an exponent of about 2.1 * 10^20, more than 64 bits hold.
TEST(FloatOperations, Messages) {
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { FloatAdd(".", "1", 10, 64); }, "Internal Error #36"},
        {[] { FloatAdd("1", "@1", 10, 64); }, "Internal Error #37"},
        {[] { FloatSub("-", "1", 10, 64); }, "Internal Error #38"},
        {[] { FloatSub("1", ".", 10, 64); }, "Internal Error #106"},
        {[] { FloatSqrt("-2", 10, 64); }, "square root can't be negative #31"},
        {[] { FloatSqrt(".", 10, 64); }, "Internal Error #14"},
        {[] { FloatRoot("-16", 4, 10, 64); }, "4th root can't be negative #105"},
        {[] { FloatRoot(".", 3, 10, 64); }, "Internal Error #104"},
        {[] { FloatSign(".", 10, 64); }, "Internal Error #2"},
        {[] { FloatConvertBase("2.1", 2, 10, 64); }, "Internal Error #29"},
        {[] { FloatMul(".", "1", 10, 64); }, "Invalid number"},
        {[] { FloatDiv("1", "0", 10, 64); }, "Invalid denominator"},
        // GMP's reading wraps exponents this large around and crashes.
        {[] { FloatPower("8@-3NNNNNNNNNNNNf", 3, 34, 849); }, "Floating-point exponent out of range"},
        {[] { FloatAdd("1@99999999999999999999", "1", 10, 64); }, "Floating-point exponent out of range"},
        {[] { FloatPower("1@100000000000", 2147483647, 10, 64); }, "Floating-point exponent out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(c.call), c.message);
}

// These operands are far outside the range of a double, yet the roots must be exact: -999999999/3
// = -333333333, and 300000/3 = 100000.
TEST(FloatOperations, RootsOfNumbersFarFromOne) {
    EXPECT_EQ(FloatRoot("1@-999999999", 3, 10, 128), "1.@-333333333");
    EXPECT_EQ(FloatRoot("-1@300000", 3, 10, 128), "-1.@100000");
    // The root is about 1 - 30*ln(10)/2147483647, or 1 - 3.217 * 10^-8, which begins 0.9999999678.
    EXPECT_EQ(FloatRoot("1@-30", 2147483647, 10, 64).substr(0, 12), "0.9999999678");
}

TEST(FloatOperations, TinyPrecisionStillGivesADigit) {
    // One bit is less than a whole digit in base 36, but one digit is still written: 36/3 = 12,
    // which is c.
    EXPECT_EQ(FloatDiv("1", "3", 36, 1), "0.c");
    EXPECT_EQ(FloatAdd("1", "1", 2, 1), "1.@1"); // one digit: 1 x 2^1
}

} // namespace
} // namespace qz
