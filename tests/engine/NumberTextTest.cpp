// Operand check, digit grouping and float display text.
#include "NumberText.h"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

// Checks how typed numbers are read and how results are laid out for display. CheckOperand sorts
// text into invalid, integer or float and rewrites it in place to a plain form; each CheckCase row
// is one run of the parameterised test on it. The grouping tests insert separators and feed the
// grouped text back through CheckOperand, so display and input must agree on the separator of each
// base. The rest covers the digit count for a precision and the choice between fixed and exponent
// form.
struct CheckCase {
    std::string text;
    int base;
    // 0 is invalid, 1 an integer and 2 a float.
    int kind;
    std::string normalised; // for valid text
};

class CheckOperandTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckOperandTable, KindAndNormalisedText) {
    const CheckCase& c = GetParam();
    // CheckOperand changes its argument, so it gets a copy and the failure message can still show
    // the original.
    std::string text = c.text;
    EXPECT_EQ(CheckOperand(text, c.base), c.kind) << '"' << c.text << "\" in base " << c.base;
    // What the text holds after a refusal is left open, so callers should not use it.
    if (c.kind != okInvalid) {
        EXPECT_EQ(text, c.normalised);
    }
}

// Groups after the first separator need exactly three digits, while the first group may be longer:
// "1234,567" passes and "1,23" does not. Base 10 groups with commas, bases 8 and 16 with spaces,
// and the other separator is refused. A leading plus is dropped, but one in the exponent stays.
INSTANTIATE_TEST_SUITE_P(
    Operands, CheckOperandTable,
    ::testing::Values(
        CheckCase{"", 10, 0, ""}, CheckCase{"   ", 16, 0, ""}, CheckCase{" \t-12 \r\n", 10, 1, "-12"},
        CheckCase{"+12", 10, 1, "12"}, CheckCase{"+-12", 10, 0, ""}, CheckCase{"12-", 10, 0, ""},
        CheckCase{"-", 10, 0, ""}, CheckCase{"--1", 10, 0, ""}, CheckCase{"1@", 10, 0, ""},
        CheckCase{"1@-", 10, 0, ""}, CheckCase{"1@2@3", 10, 0, ""}, CheckCase{"1.2.3", 10, 0, ""},
        CheckCase{"1@2.5", 10, 0, ""}, CheckCase{"1@+5", 10, 2, "1@+5"},
        CheckCase{"1@-5", 10, 2, "1@-5"}, CheckCase{"15@2", 10, 2, "15@2"},
        CheckCase{"1.5", 10, 2, "1.5"}, CheckCase{"1,234,567", 10, 1, "1234567"},
        CheckCase{"-1,234.5", 10, 2, "-1234.5"}, CheckCase{"1234,567", 10, 1, "1234567"},
        CheckCase{"1,23", 10, 0, ""}, CheckCase{"12,34", 10, 0, ""}, CheckCase{",123", 10, 0, ""},
        CheckCase{"-,123", 10, 0, ""}, CheckCase{"1,,234", 10, 0, ""},
        CheckCase{"1.2,5", 10, 0, ""}, CheckCase{"1 234", 10, 0, ""}, CheckCase{"1e5", 10, 0, ""},
        CheckCase{"1e5", 16, 1, "1e5"}, CheckCase{"ff", 16, 1, "ff"}, CheckCase{"FF", 16, 1, "FF"},
        CheckCase{"1 234 567", 16, 1, "1234567"}, CheckCase{"1,234", 16, 0, ""},
        CheckCase{"2", 2, 0, ""}, CheckCase{"a", 11, 1, "a"}, CheckCase{"b", 11, 0, ""},
        CheckCase{"z", 36, 1, "z"}, CheckCase{"12\xc3\xa9", 36, 0, ""},
        CheckCase{"12\r\n34", 10, 0, ""}, CheckCase{"1@1,000", 10, 0, ""},
        CheckCase{".", 10, 2, "."}, CheckCase{"@5", 10, 2, "@5"}, CheckCase{"1@-+5", 10, 0, ""},
        CheckCase{"12 345 670.1", 8, 2, "12345670.1"}));

TEST(CheckOperands, SecondIsCheckedOnlyAfterTheFirstAndEitherFloatMakesBothFloat) {
    std::string a = "1,000", b = "2.5";
    // Both texts are rewritten through their references, while the one result describes the pair.
    EXPECT_EQ(CheckOperands(a, b, 10), okFloat);
    EXPECT_EQ(a, "1000");
    EXPECT_EQ(b, "2.5");
    a = "x";
    b = "y";
    EXPECT_EQ(CheckOperands(a, b, 10), okInvalid);
    a = " +7 ";
    b = "-3";
    EXPECT_EQ(CheckOperands(a, b, 10), okInteger);
    EXPECT_EQ(a, "7");
}

// The sign must not count as a digit, or "-123456" would become "-,123,456", which CheckOperand
// refuses.
TEST(InsertDigitGrouping, GroupsTheIntegerPartOnly) {
    const struct {
        const char* text;
        int base;
        const char* grouped;
    } cases[] = {
        {"123", 10, "123"},
        {"1234", 10, "1,234"},
        {"-123456", 10, "-123,456"},
        {"-1234567.891", 10, "-1,234,567.891"},
        {"12345.6789", 10, "12,345.6789"},
        {"1.23456", 10, "1.23456"},
        {"1.2345@400", 10, "1.2345@400"},
        {"1234567", 16, "1 234 567"},
        {"0", 10, "0"},
        {"-1", 10, "-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(InsertDigitGrouping(c.text, c.base), c.grouped) << c.text;
}

TEST(InsertDigitGrouping, GroupedTextChecksBackToTheSameNumber) {
    for (int base : {2, 10, 16, 36}) {
        // Lengths 1 to 13 cover each size of the first group with up to four separators. The
        // digits 1 and 0 are valid in every base.
        for (std::string digits = "1"; digits.size() < 14; digits += "0") {
            std::string grouped = InsertDigitGrouping("-" + digits, base);
            EXPECT_EQ(CheckOperand(grouped, base), okInteger) << grouped;
            // CheckOperand has already removed the separators from grouped, so this compares the
            // plain text.
            EXPECT_EQ(grouped, "-" + digits);
        }
    }
}

// The count is the precision divided by log2 of the base, then rounded: 1024 / 3.3219 is about
// 308.25, giving 308. The last two rows are exact halves, 6 / 4 and 10 / 4, and both go to the
// even 2.
TEST(FloatDigits, RoundsHalfToEven) {
    EXPECT_EQ(FloatDigits(1024, 2), 1024);
    EXPECT_EQ(FloatDigits(1024, 8), 341);
    EXPECT_EQ(FloatDigits(1024, 10), 308);
    EXPECT_EQ(FloatDigits(1024, 16), 256);
    EXPECT_EQ(FloatDigits(1024, 36), 198);
    EXPECT_EQ(FloatDigits(64, 10), 19);
    EXPECT_EQ(FloatDigits(2, 4), 1);  // exactly 1.0
    EXPECT_EQ(FloatDigits(6, 16), 2); // 1.5 rounds to 2
    EXPECT_EQ(FloatDigits(10, 16), 2); // 2.5 rounds to 2
}

TEST(FormatFloatText, FixedAndExponentForms) {
    const long fd = 308;
    const struct {
        int sign;
        std::string d;
        // The point stands before the first digit and e moves it right, so "25" with e = 1 is 0.25
        // * 10 = 2.5. Exponent form puts the point after the first digit and so shows e - 1: 401
        // becomes @400.
        long e;
        std::string text;
    } cases[] = {
        {1, "25", 1, "2.5"},
        {-1, "-123456", 3, "-123.456"},
        {1, "1", 3, "100."},
        {0, "", 0, "0."},
        {1, "1", -2, "0.001"},
        {-1, "-1", -2, "-0.001"},
        {1, "1", 401, "1.@400"},
        {-1, "-15", -399, "-1.5@-400"},
        {1, std::string(307, '3'), 0, "0." + std::string(307, '3')},
        {1, "5", 2, "50."},
        // The sign is not a digit: -50 must keep its zero.
        {-1, "-5", 2, "-50."},
        {-1, "-12", 4, "-1200."},
        {1, "1", -307, "0." + std::string(307, '0') + "1"},
        {1, "1", -308, "1.@-309"},
        {1, "1", 307, "1" + std::string(306, '0') + "."},
    };
    // The rows near the limit pin the switch for fd = 308: e = -307 still writes 308 places, while
    // e = -308 turns to an exponent.
    for (const auto& c : cases) EXPECT_EQ(FormatFloatText(c.sign, c.d, c.e, fd), c.text) << c.d << " " << c.e;
}

TEST(StripDigitGrouping, RemovesOnlyTheSeparatorOfTheBase) {
    // The space survives in base 10, so stripped text is not necessarily a valid number.
    EXPECT_EQ(StripDigitGrouping("1,234 5", 10), "1234 5");
    EXPECT_EQ(StripDigitGrouping("1,234 5", 16), "1,2345");
}

} // namespace
} // namespace qz
