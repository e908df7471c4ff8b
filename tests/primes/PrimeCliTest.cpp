// quanzop-cli isprime and nextprime, run as a user runs them.
#include "Background.h"
#include "RunProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qz {
namespace {

using test::runProcess;

// Runs the built program as a separate process and checks what a shell user gets back: exit
// status, standard output and standard error. cli() passes the arguments, and text for standard
// input where a case has some, to runProcess, and two of the tests compare the finished result. In
// them status 0 goes with a printed answer, 1 with a refused number or question, and 2 with a bad
// option value. The interrupt test forks for itself, since it has to signal the program while it
// is still running.
test::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return runProcess(QUANZOP_CLI, args, input);
}

TEST(PrimeCli, PrintsTheResultBoxes) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    // Three rounds give 1 - 4^-3 = 98.4375%; in base 16 the same figure reads 62.7, as 0x62 is 98
    // and 7/16 is 0.4375. The safe search from 11 passes 13, 17 and 19, whose (p-1)/2 are 6, 8 and
    // 9, and stops at 23, which gives 11.
    const Case cases[] = {
        {{"isprime", "97"}, "", "***Baillie-PSW Primality Test***\n\nValue is Prime\n"},
        {{"isprime", "91"}, "", "***Baillie-PSW Primality Test***\n\nValue is Composite\n"},
        {{"isprime", "1"},
         "",
         "***Baillie-PSW Primality Test***\n\nValue is neither prime nor composite\n"},
        {{"isprime", "--mr", "3", "618970019642690137449562111"},
         "",
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 98.4375%\n"},
        {{"--base", "16", "isprime", "1ffffffffffffffffffffff", "--mr", "3"},
         "",
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 62.7%\n"},
        {{"isprime", "97", "--mr", "5"}, "", "***Trial Divisions Method***\n\nValue is Prime\n"},
        {{"nextprime", "-"}, "1000000\n", "1000003\n"},
        {{"--grouping", "nextprime", "1000000"}, "", "1,000,003\n"},
        {{"--base", "16", "nextprime", "10"}, "", "11\n"},
        {{"nextprime", "11", "--safe"}, "", "23\n"},
        {{"nextprime", "-5", "--safe"}, "", "5\n"},
    };
    for (const Case& c : cases) {
        const auto r = cli(c.args, c.input);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, "");
    }
}

TEST(PrimeCli, RefusedInput) {
    auto r = cli({"isprime", "12x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid number\n");
    EXPECT_EQ(r.out, "");

    r = cli({"nextprime", "2.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, ""); // the window stays silent; a shell user gets told why
    EXPECT_EQ(r.out, "");

    r = cli({"isprime", "97", "--mr", "0"});
    EXPECT_EQ(r.status, 2);

    // 6002 characters, above the 6000 that are tested without a question, so --no has one to
    // answer.
    r = cli({"--no", "isprime", "1" + std::string(6000, '0') + "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(PrimeCli, CtrlCAbortsTheSafePrimeSearch) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        const std::string start = "1" + std::string(500, '0');
        execl(QUANZOP_CLI, QUANZOP_CLI, "nextprime", "--safe", start.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and buffered output copied
        // from the test runner.
        _exit(127);
    }
    // While this process holds a write end, the read loop below could never see end of file.
    close(err[1]);
    // Ctrl+C once the program catches it (before, it would end by the default action), and
    // again until it has ended: one that comes before the search starts is not the search's.
    while (!test::CatchesSignal(pid, SIGINT))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int status = 0;
    // waitpid gives 0 while the program runs. Until it is reaped here its pid stays taken, so kill
    // can't hit another process.
    for (;;) {
        kill(pid, SIGINT);
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        ASSERT_GE(ended, 0);
        if (ended == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        text.append(buf, buf + n);
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal instead of aborting";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text, "Operation aborted\n");
}

} // namespace
} // namespace qz
