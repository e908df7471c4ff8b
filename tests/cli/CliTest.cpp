// quanzop-cli end to end: arguments, standard input, output layout and exit status.
#include "RunProcess.h"

#include <gtest/gtest.h>

namespace {

using qz::test::runProcess;

qz::test::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return runProcess(QUANZOP_CLI, args, input);
}

TEST(Cli, ActionsPrintTheirBoxesOnePerLine) {
    const struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"div", "-7", "2"}, "-4\n1\n"},
        {{"--base", "16", "add", "-ff", "1"}, "-fe\n"},
        {{"sub", "-5", "-7"}, "2\n"},
        {{"mul", "--", "-2", "-3"}, "6\n"},
        {{"div", "7", "2", "--float"}, "3.5\nN/A\n"},
        {{"root", "17", "2"}, "4\n1\n"},
        {{"power", "-2", "3"}, "-8\n"},
        {{"factorial", "10", "--grouping"}, "3,628,800\n"},
        {{"gcd", "-12", "18"}, "6\n"},
        {{"lcm", "4", "6"}, "12\n"},
        {{"convert", "255", "10", "16"}, "FF\n"},
        {{"convert", "255", "10", "16", "--lower"}, "ff\n"},
        {{"perm", "5", "2"}, "20\n"},
        {{"comb", "5", "2"}, "10\n"},
        {{"--precision", "64", "div", "1", "3", "--float"}, "0.333333333333333333\nN/A\n"},
        {{"--base=16", "mul", "-a", "-A"}, "64\n"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, DashReadsOperandsFromStandardInputLineByLine) {
    const std::string big(200000, '7');
    const auto r = cli({"add", "-", "-"}, big + "\r\n1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(199999, '7') + "8\n");
    const auto missing = cli({"add", "-", "-"}, "1\n");
    EXPECT_EQ(missing.status, 2);
}

TEST(Cli, MessagesGoToStderrWithStatusOne) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"div", "1", "0"}, "Invalid denominator\n"},
        {{"add", "1x", "2y"}, "Invalid number\n"},
        {{"--base", "2", "factorial", "5"}, "Invalid number\nInvalid value\n"},
        {{"root", "-8", "2"}, "square root can't be negative #33\n"},
        {{"comb", "-5", "2"}, "Invalid value\n"},
        {{"root", "8", "0"}, "Invalid value: the root index must be at least 1\n"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    const auto huge = cli({"factorial", "2147483647"});
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("Result too large"), std::string::npos) << huge.err;
}

TEST(Cli, UsageErrorsExitWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"add", "1"}, {"--base", "37", "add", "1", "2"},
             {"--base", "1", "add", "1", "2"}, {"power", "2", "-1"}, {"--yes", "--no", "add", "1", "2"},
             {"convert", "1", "10", "40"}, {"--precision", "0", "add", "1", "2"}}) {
        const auto r = cli(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << r.err;
    }
    const auto help = cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("factorial"), std::string::npos);
}

TEST(Cli, QuestionsAreAnsweredByYesAndNo) {
    const auto yes = cli({"--yes", "power", "10", "2000000"});
    EXPECT_EQ(yes.out, "1.@2000000\n");
    const auto no = cli({"--no", "power", "10", "2000000"});
    EXPECT_EQ(no.out.size(), 2000002u);
    // Without a terminal the answer is No.
    const auto quiet = cli({"power", "10", "2000000"});
    EXPECT_EQ(quiet.out.size(), 2000002u);
}

} // namespace
