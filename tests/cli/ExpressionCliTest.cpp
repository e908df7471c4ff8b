// Expressions on the command line: eval, the number of isprime, nextprime and factor, and every
// line of a factoring batch, with the expression named in the report, the result line and JSON.
#include "../core/TempFolder.h"
#include "RunProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

using qz::test::runProcess;

// Runs the command-line program as a child process and compares its exit status, stdout and stderr
// with exact text. Each test gets a new fixture object, so the data folder is created before SetUp
// exports its path, and that export has to come before the first cli() call. The tests go from
// plain evaluation, through error messages and prime actions, to factoring reports, batches and
// JSON.
class ExpressionCli : public ::testing::Test {
protected:
    // Factoring keeps its sieve states in the data folder: a fresh one per test.
    void SetUp() override { setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
    qz::test::ProcessResult cli(const std::vector<std::string>& args,
                                const std::string& input = "") {
        return runProcess(QUANZOP_CLI, args, input);
    }
    qz::test::TempFolder data;
};

TEST_F(ExpressionCli, EvalPrintsTheValue) {
    const struct {
        std::vector<std::string> args;
        // Text for standard input, needed only where the argument "-" makes eval read its
        // expression from there.
        std::string input;
        // Expected stdout, newline included. In the base 16 case both operands are hexadecimal and
        // the blank only groups digits: FF * 2 = 1fe, plus 1000 gives 11fe.
        const char* out;
    } cases[] = {
        {{"eval", "2^128+1"}, "", "340282366920938463463374607431768211457\n"},
        {{"eval", "-2^2"}, "", "-4\n"}, // an operand that looks like an option
        {{"eval", "2", "+", "3*4"}, "", "14\n"},
        {{"--base", "16", "eval", "FF * 2 + 1 000"}, "", "11fe\n"},
        {{"--grouping", "eval", "10^6"}, "", "1,000,000\n"},
        {{"eval", "0012"}, "", "12\n"},
        {{"eval", "-"}, "(10^20-1)/9\n", "11111111111111111111\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = cli(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Positions in the messages count from 1, so the second '^' of 2^^3 is at 3. Powers group from the
// right: 10^10^10 is 10^(10^10), with 10^10 + 1 digits, and is refused at its first '^'. A
// negative value such as 1-5 is a valid expression but not a valid number to factor.
TEST_F(ExpressionCli, BadExpressionsEndWithTheirMessage) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"eval", "2^^3"}, "Invalid expression at 3: a number is expected before '^'\n"},
        {{"eval", "12x"}, "Invalid number\n"},
        {{"eval", "1.5"}, "An integer is required\n"},
        {{"eval", "10^10^10"},
         "Result too large at 3: this power would have about 10,000,000,001 digits; an "
         "expression may have at most 20,201,781 digits\n"},
        {{"isprime", "(1+2"}, "Invalid expression at 1: this '(' is never closed\n"},
        {{"nextprime", "fib(10^12)"},
         "Result too large at 1: this fib(n) would have about 208,987,640,251 digits; an "
         "expression may have at most 20,201,781 digits\n"},
        {{"factor", "7/2"},
         "Invalid expression at 2: the division leaves a remainder; '/' takes exact divisions "
         "only (% gives the remainder)\n"},
        {{"factor", "1-5"}, "Invalid value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 1);
        // A failed command must leave stdout empty, so a script never takes part of a message for
        // a result.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    const auto help = cli({"eval", "--help"});
    EXPECT_NE(help.out.find("Examples: 2^128+1"), std::string::npos) << help.out;
}

TEST_F(ExpressionCli, PrimeActionsTakeExpressions) {
    auto r = cli({"isprime", "2^127-1"});
    EXPECT_EQ(r.out, "***Baillie-PSW Primality Test***\n\nValue is Prime\n");
    r = cli({"isprime", "2^127+1"});
    EXPECT_EQ(r.out, "***Baillie-PSW Primality Test***\n\nValue is Composite\n");
    r = cli({"nextprime", "10^20"});
    EXPECT_EQ(r.out, "100000000000000000039\n");
    r = cli({"--base", "16", "nextprime", "10^10"}); // 16^16 in base 16
    EXPECT_EQ(r.out, "1000000000000000d\n");         // 2^64 + 13
    // Looks at the last run only, since r is overwritten by each call.
    EXPECT_EQ(r.err, "");
}

TEST_F(ExpressionCli, FactoringNamesTheExpression) {
    auto r = cli({"factor", "2^64+1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Factorization of: 2^64+1 = 18446744073709551617 (20 digits, 65 bits, base: 10)");
    EXPECT_NE(r.out.find("\nFactors:\n274177 x 67280421310721\n"), std::string::npos) << r.out;

    // A batch: expressions and plain numbers line by line, a bad line with its message.
    r = cli({"factor", "--batch", "-"}, "2^64+1\n12\n(2^^2)\n 10!/9! \n");
    // One bad line makes the whole batch exit with 1, yet the line after it is still factored.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "2^64+1 = 18446744073709551617: 274177 x 67280421310721\n12: 2^2 x 3\n"
                     "10!/9! = 10: 2 x 5\n");
    // The line number counts input lines and the position counts characters within that line: in
    // (2^^2) the second '^' is the fourth.
    EXPECT_EQ(r.err, "line 3: Invalid expression at 4: a number is expected before '^'\n");

    // JSON has the text as given beside the number, and nothing extra for a plain number.
    r = cli({"factor", "--json", "--batch", "-"}, "3*5\n15\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The elapsed time differs from run to run, so the whole field becomes S before the exact
    // comparison.
    const std::string out = std::regex_replace(r.out, std::regex("\"seconds\":[0-9.]+"), "S");
    // Both inputs have the value 15, so everything after the number and the optional input field
    // must be identical and is written once.
    const std::string factors =
        ",\"base\":10,\"completed\":true,\"suspended\":false,\"factors\":[{\"factor\":\"3\","
        "\"multiplicity\":1,\"prime\":\"proven\",\"methods\":[\"small\"]},{\"factor\":\"5\","
        "\"multiplicity\":1,\"prime\":\"proven\",\"methods\":[\"small\"]}],\"unfactored\":null,"
        "\"stopped\":null,S}\n";
    EXPECT_EQ(out,
              "{\"number\":\"15\",\"input\":\"3*5\"" + factors + "{\"number\":\"15\"" + factors);
}

} // namespace
