// The Basic Operations and Miscellaneous actions, driven as the window drives them.
#include "BasicActions.h"
#include "EngineError.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

using test::RecordingHost;

// Builds the options an action reads. Fields not set here keep CalcSettings' own defaults, so a
// case states just what it varies: settings(16) changes the base, settings(10, true) turns
// grouping on in base 10.
CalcSettings settings(int base = 10, bool grouping = false, long precision = 1024) {
    CalcSettings s;
    s.NumberBase = base;
    s.DigitGrouping = grouping;
    s.FloatPrecision = precision;
    return s;
}

// Every action ends with "Ready..." in lime, whatever happened.
void expectFramed(const RecordingHost& host) {
    // Guards front() and back() below against an empty list. A fatal assertion leaves just this
    // helper, so the calling test carries on after it. When one host has served several actions,
    // the first status belongs to the first action and the last to the final one.
    ASSERT_GE(host.statuses.size(), 2u);
    EXPECT_EQ(host.statuses.front(), "Working...");
    EXPECT_EQ(host.statuses.back(), "Ready...");
    EXPECT_EQ(host.lastColour, clLime);
}

// Runs each action on its own recorder and compares the exact text, so a changed separator, letter
// case or trailing point fails the test.
TEST(BasicActions, ResultsOfThePages) {
    struct Case {
        const char* what;
        // Takes the host as a parameter so that the loop can hand every case a new one; the
        // operands and settings are fixed inside the lambda.
        std::function<ResultText(RecordingHost&)> run;
        const char* result;
    };
    // Commas in an operand are accepted even with grouping off: "1,000" plus 2.5 gives 1002.5. In
    // base 16, A times a is 10 * 10 = 100, printed as 64. A decimal point in the operand selects
    // floating point, so 2.0 to the 10th prints "1024." where 2 prints "1024". Grouping splits
    // decimal digits with commas but the hexadecimal result with a blank: 1234567 becomes "12D
    // 687".
    const Case cases[] = {
        {"sum float", [](auto& h) { return ComputeSum("1,000", "2.5", settings(), h); }, "1002.5"},
        {"sum grouped", [](auto& h) { return ComputeSum("12", "30", settings(10, true), h); }, "42"},
        {"sum grouped 2", [](auto& h) { return ComputeSum("999", "1", settings(10, true), h); }, "1,000"},
        {"difference", [](auto& h) { return ComputeDifference("1", "1.5", settings(), h); }, "-0.5"},
        {"product hex", [](auto& h) { return ComputeProduct("A", "a", settings(16), h); }, "64"},
        {"power", [](auto& h) { return ComputePower("2", 10, settings(), h); }, "1024"},
        {"power float", [](auto& h) { return ComputePower("2.0", 10, settings(), h); }, "1024."},
        {"factorial", [](auto& h) { return ComputeFactorial(5, settings(), h); }, "120"},
        {"factorial hex", [](auto& h) { return ComputeFactorial(5, settings(16), h); }, "78"},
        {"gcd", [](auto& h) { return ComputeGCD("-12", "18", settings(), h); }, "6"},
        {"lcm", [](auto& h) { return ComputeLCM("-4", "6", settings(), h); }, "12"},
        {"convert upper", [](auto& h) { return ConvertBase("255", 10, 16, true, settings(), h); }, "FF"},
        {"convert lower", [](auto& h) { return ConvertBase("255", 10, 16, false, settings(), h); }, "ff"},
        {"convert grouped",
         [](auto& h) { return ConvertBase("1234567", 10, 16, true, settings(10, true), h); },
         "12D 687"},
        {"convert float", [](auto& h) { return ConvertBase("0.5", 10, 2, true, settings(), h); }, "0.1"},
        // The source base, not NumberBase, judges the operand.
        {"convert from 2", [](auto& h) { return ConvertBase("1111", 2, 10, true, settings(8), h); }, "15"},
        {"permutations", [](auto& h) { return ComputePermutations("5", 2, settings(), h); }, "20"},
        {"combinations", [](auto& h) { return ComputeCombinations("5", 2, settings(), h); }, "10"},
        {"combinations k=n", [](auto& h) { return ComputeCombinations("5", 5, settings(), h); }, "1"},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        const ResultText r = c.run(host);
        // Stops before the optional is dereferenced on the next line; an empty result would make
        // that undefined behaviour.
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(*r, c.result) << c.what;
        EXPECT_TRUE(host.messages.empty()) << c.what;
        expectFramed(host);
    }
}

TEST(BasicActions, MessagesAndEmptyResults) {
    struct Case {
        const char* what;
        // Reduced to a bool because the actions return different types: quotient and root give a
        // pair of texts, the others a single text. One table can then hold them all.
        std::function<bool(RecordingHost&)> run; // true when a result came back
        std::vector<std::string> messages;
    };
    // Unreadable text and a readable but unsuitable value are told apart. GCD of 1.5 gives one
    // message, while 1x gives "Invalid number" followed by "Invalid value". A sum with two
    // unreadable operands still reports once. Factorial receives 5 as an int, yet base 2 refuses
    // it with both messages. A zero divisor is refused whether written 0 or 0.0.
    const Case cases[] = {
        {"two invalid operands, one message",
         [](auto& h) { return ComputeSum("x", "y", settings(), h).has_value(); }, {"Invalid number"}},
        {"zero divisor", [](auto& h) { return ComputeQuotient("1", "0", false, settings(), h).has_value(); },
         {"Invalid denominator"}},
        {"zero float divisor",
         [](auto& h) { return ComputeQuotient("1", "0.0", false, settings(), h).has_value(); },
         {"Invalid denominator"}},
        {"factorial in base 2", [](auto& h) { return ComputeFactorial(5, settings(2), h).has_value(); },
         {"Invalid number", "Invalid value"}},
        {"gcd of a float", [](auto& h) { return ComputeGCD("12", "1.5", settings(), h).has_value(); },
         {"Invalid value"}},
        {"gcd of bad text", [](auto& h) { return ComputeGCD("12", "1x", settings(), h).has_value(); },
         {"Invalid number", "Invalid value"}},
        {"convert bad text",
         [](auto& h) { return ConvertBase("12", 2, 10, true, settings(), h).has_value(); },
         {"Invalid number", "Invalid value"}},
        {"permutations n < k",
         [](auto& h) { return ComputePermutations("2", 5, settings(), h).has_value(); }, {"Invalid value"}},
        {"combinations negative",
         [](auto& h) { return ComputeCombinations("-5", 2, settings(), h).has_value(); }, {"Invalid value"}},
        {"combinations float",
         [](auto& h) { return ComputeCombinations("5.0", 2, settings(), h).has_value(); }, {"Invalid value"}},
        {"root index 0", [](auto& h) { return ComputeRoot("8", 0, false, settings(), h).has_value(); },
         {MsgRootIndexZero}},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        EXPECT_FALSE(c.run(host)) << c.what;
        // Comparing the whole list fixes the number and order of the messages as well as their
        // wording.
        EXPECT_EQ(host.messages, c.messages) << c.what;
        expectFramed(host);
    }
}

TEST(BasicActions, QuotientAndRootFillBothBoxes) {
    RecordingHost host;
    // The exact quotient is rounded down, not toward zero: -7 = -4 * 2 + 1, so the boxes hold -4
    // and 1. Truncation would give -3 and -1.
    auto q = ComputeQuotient("-7", "2", false, settings(), host);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->first, "-4");
    EXPECT_EQ(q->second, "1");
    // With the flag set the division is done in floating point, and the remainder box shows N/A
    // because no remainder exists.
    q = ComputeQuotient("7", "2", true, settings(), host);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->first, "3.5");
    EXPECT_EQ(q->second, "N/A");
    // Checks that the sign is not counted as a digit: seven digits behind a minus group as
    // -1,234,567.
    q = ComputeQuotient("-1234567", "1", false, settings(10, true), host);
    EXPECT_EQ(q->first, "-1,234,567");

    // The integer root is the largest whose power fits, and the second box holds what is left: 4 *
    // 4 = 16, so 17 leaves 1.
    auto r = ComputeRoot("17", 2, false, settings(), host);
    EXPECT_EQ(r->first, "4");
    EXPECT_EQ(r->second, "1");
    r = ComputeRoot("17", 2, true, settings(), host);
    // Compares the leading nine characters, since the number of digits after them depends on the
    // precision setting.
    EXPECT_EQ(r->first.substr(0, 9), "4.1231056");
    EXPECT_EQ(r->second, "N/A");
    // An odd root of a negative number is allowed: (-2)^3 is exactly -8, so the remainder is 0.
    r = ComputeRoot("-8", 3, false, settings(), host);
    EXPECT_EQ(r->first, "-2");
    EXPECT_EQ(r->second, "0");
    EXPECT_TRUE(host.messages.empty());
}

TEST(BasicActions, EngineMessagesPassThroughAndStillEndReady) {
    RecordingHost host;
    try {
        // The action must let the engine's exception reach the caller instead of turning it into a
        // host message or an empty result.
        ComputeRoot("-8", 2, false, settings(), host);
        FAIL() << "expected the engine's message";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "square root can't be negative #33");
    }
    // The closing status has to be set while the exception leaves the action; otherwise the window
    // would stay on "Working...".
    expectFramed(host);
}

TEST(BasicActions, LongPowerAsksAndHonoursTheAnswer) {
    RecordingHost host;
    host.answer = Answer::Yes;
    auto r = ComputePower("10", 2000000, settings(), host);
    ASSERT_EQ(host.questions.size(), 1u);
    // 10^2000000 is a 1 followed by 2000000 zeros, hence 2000001 digits.
    EXPECT_EQ(host.questions[0], "Long calculation|Result will have about 2000001 digits.\r\n"
                                 "Should I calculate as FLOATING POINT instead?");
    // Yes selects the floating form, where the number after @ is the decimal exponent.
    EXPECT_EQ(*r, "1.@2000000");

    // No does not cancel the power: it is computed exactly and every digit comes back.
    host.answer = Answer::No;
    r = ComputePower("10", 2000000, settings(), host);
    EXPECT_EQ(r->size(), 2000001u);

    // The list still holds the question asked above, so it must be emptied before checking that
    // the next call asks nothing. 10^999999 has 1000000 digits, which is still below the point
    // where the question appears.
    host.questions.clear();
    r = ComputePower("10", 999999, settings(), host);
    EXPECT_TRUE(host.questions.empty());
}

TEST(BasicActions, HugeExactResultsAreRefusedWithASize) {
    RecordingHost host;
    // No steers the power to the exact path. There the result would have over 17 billion digits,
    // so the action must throw instead of trying to allocate it.
    host.answer = Answer::No;
    EXPECT_THROW(ComputePower("123456789", 2147483647, settings(), host), EngineError);
    EXPECT_THROW(ComputeFactorial(2147483647, settings(), host), EngineError);
    expectFramed(host);
}

} // namespace
} // namespace qz
