// Integer expressions: values against GMP computed directly, precedence and associativity,
// literals in every base, the functions' first values and large ones, the size refusals, syntax
// errors with their positions, and texts too deep or too long for a recursive parser.
#include "Expression.h"
#include "EngineError.h"
#include "GmpTypes.h"
#include "gmpUnit.h"

#include "MessageOf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qz {
namespace {

using test::messageOf;

// Base 10 and default limits are assumed, so a case names just what it varies. Errors are not
// caught here: they pass out to messageOf, which the error tests wrap around the call.
std::string eval(const std::string& text, int base = 10, const ExpressionLimits& limits = {}) {
    return EvaluateExpressionText(text, base, limits);
}

// The value GMP gives, as text in `base`.
std::string gmp(const std::function<void(mpz_ptr)>& compute, int base = 10) {
    // The lambda writes straight into z through GMP's own functions, so the expected value is
    // worked out without the parser. The base must match the base of the case, because the
    // comparison is between texts and not between numbers.
    Mpz z;
    compute(z);
    return IntToText(z, base);
}

// GMP's add and subtract functions here take an unsigned operand, so the sign of `add` picks the
// call: powerOf(2, 64, -1) subtracts 1 and gives 18446744073709551615. `add` must be above
// LONG_MIN, whose negation overflows.
std::string powerOf(unsigned long b, unsigned long e, long add = 0) {
    return gmp([&](mpz_ptr z) {
        mpz_ui_pow_ui(z, b, e);
        if (add >= 0)
            mpz_add_ui(z, z, static_cast<unsigned long>(add));
        else
            mpz_sub_ui(z, z, static_cast<unsigned long>(-add));
    });
}

// The rows fix how tightly operators bind. Powers group from the right, so 2^3^2 is 2^9 = 512,
// while - and / group from the left. A leading minus binds looser than ^ and !, so -2^2 is -4 and
// -3! is -6. Postfix ! binds tighter than ^, so 2^3! is 2^6 = 64.
TEST(Expression, ValuesAgainstGmp) {
    struct Case {
        const char* text;
        int base;
        std::string value;
    };
    // Remainders come out from 0 up whatever the sign of the divisor: -7 = -3*3 + 2 gives 2, and 7
    // = (-2)*(-3) + 1 gives 1. This differs from IntDivMod, whose remainder for 7 and -2 is -1.
    const Case cases[] = {
        // precedence and associativity
        {"1+2*3", 10, "7"},
        {"(1+2)*3", 10, "9"},
        {"10-4-3", 10, "3"},
        {"100/10/5", 10, "2"},
        {"7%4*2", 10, "6"},
        {"2^3^2", 10, "512"},
        {"2*3^2", 10, "18"},
        {"-2^2", 10, "-4"},
        {"(-2)^2", 10, "4"},
        {"2^-0", 10, "1"},
        {"--3", 10, "3"},
        {"-3!", 10, "-6"},
        {"2^3!", 10, "64"},
        {"3!^2", 10, "36"},
        {"(2+3)!", 10, "120"},
        {"10#", 10, "210"},
        {"2*-3+1", 10, "-5"},
        {" 2 ^ 10 - 24 ", 10, "1000"},
        // exact division, remainders from 0 up, powers of 0 and 1
        {"(10^71-1)/9", 10, std::string(71, '1')},
        {"-12/4", 10, "-3"},
        {"12/-4", 10, "-3"},
        {"-7%3", 10, "2"},
        {"7%-3", 10, "1"},
        {"0^0", 10, "1"},
        {"0^5", 10, "0"},
        {"1^-5", 10, "1"},
        {"(-1)^-3", 10, "-1"},
        {"(-1)^(10^30)", 10, "1"},
        // literals in the current base, with its grouping
        {"1,234,567*2", 10, "2469134"},
        {"ff+1", 16, "100"},
        {"FF*10", 16, "ff0"},
        {"1 000 000+1", 16, "1000001"},
        {"101*11", 2, "1111"},
        {"zz+1", 36, "100"},
        {"fib(a)", 36, "1j"}, // fib(10) = 55; a name before "(" is a function, not digits
        {"2^64"
         "\xE2\x88\x92"
         "1",
         10, powerOf(2, 64, -1)},
        {"3"
         "\xC3\x97"
         "4"
         "\xC3\xB7"
         "2",
         10, "6"},
        // large values
        {"2^128+1", 10, powerOf(2, 128, 1)},
        {"10^100+267", 10, powerOf(10, 100, 267)},
        {"2^4ff-1", 16, // the exponent is in base 16 too
         gmp(
             [](mpz_ptr z) {
                 // Hexadecimal 4ff is 4*256 + 15*16 + 15 = 1279. The expected text is asked for in
                 // base 16 as well, since the result is written in the base of the input.
                 mpz_ui_pow_ui(z, 2, 1279);
                 mpz_sub_ui(z, z, 1);
             },
             16)},
        {"300!+1", 10, gmp([](mpz_ptr z) {
             mpz_fac_ui(z, 300);
             mpz_add_ui(z, z, 1);
         })},
        {"1000#-1", 10, gmp([](mpz_ptr z) {
             // The primorial multiplies the primes up to n, not the first n primes: 10# is 2*3*5*7
             // = 210.
             mpz_primorial_ui(z, 1000);
             mpz_sub_ui(z, z, 1);
         })},
        {"fib(10000)", 10, gmp([](mpz_ptr z) { mpz_fib_ui(z, 10000); })},
        {"luc(5000)", 10, gmp([](mpz_ptr z) { mpz_lucnum_ui(z, 5000); })},
        {"nextprime(10^100)", 10, gmp([](mpz_ptr z) {
             // GMP lets the source and the result be the same variable, so z is replaced by the
             // next prime above it.
             mpz_ui_pow_ui(z, 10, 100);
             mpz_nextprime(z, z);
         })},
        {"gcd(2^64-1, 2^48-1)", 10, "65535"},
        {"gcd(-12, 18)", 10, "6"},
        {"gcd(0, 0)", 10, "0"},
        // In base 10 a function's commas separate its arguments; a bracket inside groups again.
        {"gcd(1,234)", 10, "1"},
        {"gcd((1,234),4)", 10, "2"},
        {"gcd(1 000, 10)", 16, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The inner check reports a wrong value. The outer one turns a thrown error into a failure
        // that shows its message, so one refused expression does not end the test before the
        // remaining rows run.
        EXPECT_EQ(messageOf([&] { EXPECT_EQ(eval(c.text, c.base), c.value); }), "(no error)");
    }
}

// A prime by trial division: the slow reference for prevprime and nextprime.
bool isPrimeSlow(unsigned long n) {
    if (n < 2) return false;
    // A composite number has a divisor no larger than its square root. For 2 and 3 the loop does
    // not run, as 4 is already above them, and they are rightly called prime.
    for (unsigned long d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

TEST(Expression, FirstValuesOfEachFunction) {
    for (unsigned long n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        // The brackets let one string serve both forms: "fib" + "(5)" is a function call, and
        // "(5)" + "!" is a bracketed operand with a postfix operator.
        std::string arg = "(";
        arg += std::to_string(n);
        arg += ')';
        EXPECT_EQ(eval("fib" + arg), gmp([&](mpz_ptr z) { mpz_fib_ui(z, n); }));
        EXPECT_EQ(eval("luc" + arg), gmp([&](mpz_ptr z) { mpz_lucnum_ui(z, n); }));
        EXPECT_EQ(eval(arg + "!"), gmp([&](mpz_ptr z) { mpz_fac_ui(z, n); }));
        EXPECT_EQ(eval(arg + "#"), gmp([&](mpz_ptr z) { mpz_primorial_ui(z, n); }));
        // The search starts one above n, so a prime argument does not answer itself: nextprime(7)
        // must be 11.
        unsigned long next = n + 1;
        while (!isPrimeSlow(next))
            ++next;
        EXPECT_EQ(eval("nextprime" + arg), std::to_string(next));
        // No prime lies below 2, so for smaller n the downward loop would pass 0 and wrap around
        // to the largest unsigned value. The refusal of prevprime(2) is checked with the error
        // messages.
        if (n >= 3) {
            unsigned long prev = n - 1;
            while (!isPrimeSlow(prev))
                --prev;
            EXPECT_EQ(eval("prevprime" + arg), std::to_string(prev));
        }
    }
    // A negative argument is allowed and gives the smallest prime.
    EXPECT_EQ(eval("nextprime(-10)"), "2");
    // Below a large power of ten: nothing prime between the answer and the argument.
    Mpz p, next, n;
    // Trial division is hopeless at this size, so the answer is checked by three facts instead: p
    // is below 10^60, p is probably prime, and the next prime after p is not below 10^60. Together
    // they make p the largest prime under the argument.
    mpz_set_str(p, eval("prevprime(10^60)").c_str(), 10);
    mpz_ui_pow_ui(n, 10, 60);
    EXPECT_LT(mpz_cmp(p, n), 0);
    // GMP returns 0 for a composite number, 1 for a probable prime and 2 for a proven one, so both
    // of the last two are accepted.
    EXPECT_GT(mpz_probab_prime_p(p, 25), 0);
    mpz_nextprime(next, p);
    EXPECT_GE(mpz_cmp(next, n), 0);
}

// Positions start at 1 and count leading spaces: 2^^3 fails at 3, and with two spaces in front at
// 5. They count characters, not bytes: each minus sign written as U+2212 takes three bytes, yet
// the $ after two of them is at 4. A text that ends too early is reported one past its last
// character.
TEST(Expression, ErrorsNameTheirPosition) {
    struct Case {
        const char* text;
        int base;
        const char* message;
    };
    // A wrong number of arguments is reported where it shows: at the comma in fib(1,2), and at the
    // closing bracket in gcd(1). A bad argument value is reported at the function's name instead,
    // so 1+prevprime(2) fails at 3.
    const Case cases[] = {
        {"2^128+", 10, "Invalid expression at 7: the expression ends where a number is expected"},
        {"2^^3", 10, "Invalid expression at 3: a number is expected before '^'"},
        {"  2^^3", 10, "Invalid expression at 5: a number is expected before '^'"},
        {"(1+2", 10, "Invalid expression at 1: this '(' is never closed"},
        {"1+2)", 10, "Invalid expression at 4: ')' without a matching '('"},
        {"2(3)", 10, "Invalid expression at 2: an operator is expected before '('"},
        {"2 3", 10, "Invalid expression at 3: an operator is expected before '3'"},
        {"12x+1", 10, "Invalid expression at 3: 'x' is not a digit in base 10"},
        {"1e-5", 10, "Invalid expression at 2: 'e' is not a digit in base 10"},
        {"12+g", 16, "Invalid expression at 4: 'g' is not a digit in base 16"},
        {"1.5+1", 10, "Invalid expression at 2: only integers can be used in an expression"},
        {"1,23+1", 10,
         "Invalid expression at 1: digit separators stand only between groups of three digits"},
        {"foo(3)", 10,
         "Invalid expression at 1: unknown function 'foo' (there are fib, luc, nextprime, "
         "prevprime and gcd)"},
        {"fib(1,2)", 10, "Invalid expression at 6: fib takes one argument"},
        {"gcd(1)", 10, "Invalid expression at 6: gcd takes 2 arguments"},
        {"fib()", 10, "Invalid expression at 5: a number is expected before ')'"},
        {"1,2", 16,
         "Invalid expression at 2: ',' separates the arguments of a function, as in "
         "gcd(a,b)"},
        {"5!!", 10,
         "Invalid expression at 3: n!! is no double factorial here; write (n!)! for the "
         "factorial of a factorial"},
        {"2\xE2\x88\x92\xE2\x88\x92$", 10,
         "Invalid expression at 4: '$' is not part of an expression"},
        {"", 10, "Invalid expression at 1: the expression ends where a number is expected"},
        // evaluation errors point at their operator
        {"1+7/2", 10,
         "Invalid expression at 4: the division leaves a remainder; '/' takes exact divisions "
         "only (% gives the remainder)"},
        {"5/(3-3)", 10, "Invalid expression at 2: division by zero"},
        {"5%0", 10, "Invalid expression at 2: division by zero"},
        {"2^-1", 10,
         "Invalid expression at 2: a negative power of a number other than 1 and -1 is no "
         "integer"},
        {"0^-1", 10, "Invalid expression at 2: 0 to a negative power is a division by zero"},
        {"(-3)!", 10, "Invalid expression at 5: '!' needs a number from 0 up"},
        {"fib(-1)", 10, "Invalid expression at 1: fib(n) needs a number from 0 up"},
        {"1+prevprime(2)", 10, "Invalid expression at 3: prevprime(n) needs n of 3 or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The value is dropped because an error is expected, and the full text is compared, so a
        // change of wording in a message must be made here too.
        EXPECT_EQ(messageOf([&] { eval(c.text, c.base); }), c.message);
    }
}

// A refusal has to come from an estimate, because computing these values first would take huge
// time and memory. In 10^10^10 the right-hand power is worked out first and fits; the left-hand
// one, at position 3, would have 10^10 + 1 digits and is refused.
TEST(Expression, TooLargeResultsAreRefusedBeforeTheyAreComputed) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The product row sits just past the limit. 2^(2^25) has about 10,100,891 digits and is
    // accepted, but the product is 2^(2^26) with 20,201,782, one digit too many, so the error
    // points at the * and not at a power.
    const Case cases[] = {
        {"10^10^10", "Result too large at 3: this power would have about 10,000,000,001 digits; "
                     "an expression may have at most 20,201,781 digits"},
        {"(10^9)!", "Result too large at 7: this n! would have about 8,565,705,523 digits; an "
                    "expression may have at most 20,201,781 digits"},
        {"fib(10^12)", "Result too large at 1: this fib(n) would have about 208,987,640,251 "
                       "digits; an expression may have at most 20,201,781 digits"},
        {"luc(10^15)", "Result too large at 1: this luc(n) would have about 208,987,640,249,980 "
                       "digits; an expression may have at most 20,201,781 digits"},
        {"(10^10)#", "Result too large at 8: this n# would have about 4,413,474,244 digits; an "
                     "expression may have at most 20,201,781 digits"},
        {"2^2^2^2^2^2", "Result too large at 2: this power would have more than 10^18 digits; an "
                        "expression may have at most 20,201,781 digits"},
        // Each factor fits; their product does not.
        {"2^(2^25)*2^(2^25)", "Result too large at 9: this product would have about 20,201,782 "
                              "digits; an expression may have at most 20,201,781 digits"},
        {"nextprime(10^1100)",
         "Expression too costly at 1: nextprime searches numbers of up to about 1,023 digits "
         "here; for a larger number use the Next Probable Prime tool on the number itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(messageOf([&] { eval(c.text); }), c.message);
    }
    // In base 16 the digits are counted in base 16.
    EXPECT_EQ(messageOf([] { eval("a^a^a", 16); }),
              "Result too large at 2: this power would have about 8,304,820,238 digits; an "
              "expression may have at most 16,777,216 digits");

    // The work of the whole text is bounded too, not only each step.
    ExpressionLimits small;
    // One 3^1000%7 fits this budget and gives 4: powers of 3 repeat modulo 7 every 6 steps, 1000
    // leaves 4, and 3^4 = 81 = 11*7 + 4. With 1,001 such terms, each from a power of 1,585 bits,
    // the total must go over, though no step is large.
    small.maxWorkBits = 1e6;
    std::string text = "3^1000%7";
    EXPECT_EQ(eval(text, 10, small), "4");
    for (int i = 0; i < 1000; ++i)
        text += "+3^1000%7";
    // Just the start of the message is compared, so the test does not depend on the exact term at
    // which the budget runs out.
    EXPECT_EQ(messageOf([&] {
                  eval(text, 10, small);
              }).substr(0, std::string("Expression too costly at").size()),
              "Expression too costly at");
}

TEST(Expression, DeepAndLongTextsNeedNoCallStack) {
    // A parser that called itself for each level would be likely to overflow its call stack at
    // this depth, which ends the process instead of failing a check.
    const std::size_t deep = 100000;
    EXPECT_EQ(eval(std::string(deep, '(') + "7" + std::string(deep, ')')), "7");
    std::string calls;
    // The innermost call is gcd(12,18) = 6, and each call around it is gcd(12,6) = 6, so the value
    // stays 6 at every depth.
    for (std::size_t i = 0; i < deep; ++i)
        calls += "gcd(12,";
    EXPECT_EQ(eval(calls + "18" + std::string(deep, ')')), "6");
    // The count of minus signs is odd, so they come down to a single one.
    EXPECT_EQ(eval(std::string(1000001, '-') + "1"), "-1");
    std::string sum = "1";
    for (int i = 1; i < 500000; ++i)
        sum += "+1";
    EXPECT_EQ(eval(sum), "500000"); // a million characters
    std::string tower;
    // Since ^ groups from the right, nothing can be worked out until the final 2 is read, and all
    // the operators wait until then. Each power of 1 is 1, so the numbers stay small.
    for (std::size_t i = 0; i < deep; ++i)
        tower += "1^";
    EXPECT_EQ(eval(tower + "2"), "1");

    ExpressionLimits limits;
    limits.maxLength = 1000;
    // The text is one character over the limit. It is a plain run of digits, so the length alone
    // is what gets it refused.
    EXPECT_EQ(messageOf([&] { eval(std::string(1001, '1'), 10, limits); }),
              "Expression too long: more than 1,000 characters");
    // With many brackets open, the last one opened is named, here number 100,000, and not the
    // first.
    EXPECT_EQ(messageOf([&] { eval(std::string(deep, '(') + "7", 10); }),
              "Invalid expression at 100000: this '(' is never closed");
}

// This is a guess at intent, not a check that the text is valid: 12- and 1e-5 count as expressions
// although evaluating them fails.
TEST(Expression, OnlyTextsWithAnOperatorAreTakenForExpressions) {
    for (const char* text : {"2+3", "12-", "fib(5)", "5!", "10#",
                             "2^64"
                             "\xE2\x88\x92"
                             "1",
                             "(7)", "3*4", "9/3", "9%4", "1e-5", "ff - 1"})
        EXPECT_TRUE(LooksLikeExpression(text)) << text;
    // Signs in front of a number do not count as operators, and neither does the sign of an
    // exponent after @, so --1 and 1@-5 are left to be read as plain numbers.
    for (const char* text : {"12x", "+-12", "--1", "-5", "1,23", "1 234", "1@-5", "", "  "})
        EXPECT_FALSE(LooksLikeExpression(text)) << text;
}

} // namespace
} // namespace qz
