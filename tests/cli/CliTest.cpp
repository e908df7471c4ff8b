// quanzop-cli end to end: arguments, standard input, output layout, exit status, and what goes
// to stderr with and without a terminal.
#include "RunProcess.h"
#include "Terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qz::test::runProcess;
using qz::test::screenLines;

// Runs the program with plain arguments, and `input` as its standard input; the default is an
// empty input. The status, stdout and stderr are kept apart in the result, so a test can check
// that text went to the right stream.
qz::test::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return runProcess(QUANZOP_CLI, args, input);
}

TEST(Cli, ActionsPrintTheirBoxesOnePerLine) {
    // Each expected line is one result box. Division rounds down, so -7 by 2 gives -4 and
    // remainder 1, as -4 * 2 + 1 = -7. The root case is 17 = 4^2 + 1. With --float the second box
    // holds N/A. Digits are read in either case: -a times -A in base 16 is 100, printed as 64.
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
    // Adding 1 to 200000 sevens changes only the last digit, so the expected sum is 199999 sevens
    // and an 8. The first line ends in \r\n, so the carriage return must not become part of the
    // number.
    const std::string big(200000, '7');
    const auto r = cli({"add", "-", "-"}, big + "\r\n1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(199999, '7') + "8\n");
    // Two dashes need two lines; running out of input counts as a usage error, hence status 2 and
    // not 1.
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
        // The action sets its "Displaying..." status after the message too; it must not show.
        {{"cf", "0", "-1", "1"}, "It is not a real number\n"},
        {{"cf", "1", "2", "0", "--progress"}, "Invalid denominator\n"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        // A failed action leaves stdout empty, so a script never takes a message for a result.
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // The operand is 2^31 - 1. Only part of the message is matched here, unlike the exact texts
    // above.
    const auto huge = cli({"factorial", "2147483647"});
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("Result too large"), std::string::npos) << huge.err;
}

TEST(Cli, UsageErrorsExitWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"add", "1"},
             {"--base", "37", "add", "1", "2"},
             {"--base", "1", "add", "1", "2"},
             {"power", "2", "-1"},
             {"--yes", "--no", "add", "1", "2"},
             {"convert", "1", "10", "40"},
             {"--precision", "0", "add", "1", "2"},
             // A level must be a number of digits; NaN passes every comparison of a range.
             {"factor", "--ecm-level", "nan", "15"},
             {"factor", "--ecm-level", "-nan", "15"},
             {"factor", "--ecm-level", "inf", "15"},
             // The program's own worker roles are not for a person to start.
             {"--quanzop-ecm-worker", "1"},
             {"--quanzop-ecm-worker"},
             {"--quanzop-prime-worker"},
             {"--quanzop-prime-worker", "1"}}) {
        const auto r = cli(args);
        // The first case has no arguments at all, so args[0] may be read only after this test.
        const std::string name = args.empty() ? "(none)" : args[0] + " " + args.back();
        EXPECT_EQ(r.status, 2) << name << ": " << r.err;
        EXPECT_NE(r.err, "") << name;
        EXPECT_EQ(r.out, "") << name;
    }
    const auto help = cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("factorial"), std::string::npos);
}

TEST(Cli, QuestionsAreAnsweredByYesAndNo) {
    const auto yes = cli({"--yes", "power", "10", "2000000"});
    EXPECT_EQ(yes.out, "1.@2000000\n");
    const auto no = cli({"--no", "power", "10", "2000000"});
    // 10^2000000 written out has 2000001 digits, and the newline makes 2000002 characters. Yes
    // gives the short form instead.
    EXPECT_EQ(no.out.size(), 2000002u);
    // Without a terminal the answer is No.
    const auto quiet = cli({"power", "10", "2000000"});
    EXPECT_EQ(quiet.out.size(), 2000002u);
}

// Runs quanzop-cli with stderr on a pseudo-terminal in raw mode (stdout a pipe, stdin empty).
qz::test::ProcessResult cliOnTerminal(const std::vector<std::string>& args) {
    // O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    int out[2];
    // The other side of the terminal can be opened only after grantpt and unlockpt.
    if (terminal < 0 || grantpt(terminal) || unlockpt(terminal) || pipe(out))
        throw std::runtime_error("no pseudo-terminal");
    const std::string side = ptsname(terminal);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int err = open(side.c_str(), O_RDWR);
        termios raw{};
        tcgetattr(err, &raw);
        // Raw mode stops the terminal from turning \n into \r\n on output, which would break the
        // exact comparisons of stderr. It is set before execv, so it holds from the program's
        // first byte.
        cfmakeraw(&raw);
        tcsetattr(err, TCSANOW, &raw);
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(out[1], 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(QUANZOP_CLI)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUANZOP_CLI, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent holds this write end, the pipe never reports end of file and the loop below
    // would not finish.
    close(out[1]);
    qz::test::ProcessResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    char buf[4096];
    // The terminal reads EIO (or hangs up) once the program has closed its side.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Testing for any event, not just POLLIN, lets a hang-up reach read and so close the
            // descriptor.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can go on alone; the loop
                // ends when both are -1.
                fds[i].fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as 128 plus its number, as shells do: signal 11 gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TEST(Cli, StatusTextsOnlyOnATerminalOrWithProgress) {
    // The square root of 7 is 2 followed by the repeating block 1, 1, 1, 4.
    const char* sqrt7 = "2+ [//1, 1, 1, 4//]\n5\n4\n";
    const auto quiet = cli({"cf", "0", "7", "1"});
    EXPECT_EQ(quiet.out, sqrt7);
    EXPECT_EQ(quiet.err, "");

    // --progress anywhere among the arguments: one line per status text.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--progress", "cf", "0", "7", "1"}, {"cf", "0", "7", "--progress", "1"}}) {
        const auto lines = cli(args);
        EXPECT_EQ(lines.status, 0);
        EXPECT_EQ(lines.out, sqrt7);
        EXPECT_EQ(lines.err, "Displaying...\n");
    }

    // On a terminal the status shows and is wiped before the result; after a message it never
    // shows at all.
    const auto live = cliOnTerminal({"cf", "0", "7", "1"});
    EXPECT_EQ(live.status, 0);
    EXPECT_EQ(live.out, sqrt7);
    EXPECT_NE(live.err.find("\rDisplaying..."), std::string::npos) << live.err;
    // The raw bytes still contain the status text, so this checks what is left on the screen after
    // the wipe.
    EXPECT_TRUE(screenLines(live.err).empty()) << live.err;
    const auto refused = cliOnTerminal({"cf", "0", "-1", "1"});
    EXPECT_EQ(refused.status, 1);
    // Comparing the raw bytes, not the screen, also rules out a status that was shown and then
    // wiped.
    EXPECT_EQ(refused.err, "It is not a real number\n");
}

} // namespace
