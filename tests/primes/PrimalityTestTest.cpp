// The Primality Testing action and the bounded test that runs in a child process.
#include "PrimalityTest.h"

#include "ChildProcesses.h"
#include "EngineError.h"
#include "GmpTypes.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qz {
namespace {

using test::RecordingHost;

// Equals 2^89 - 1, a prime big enough that Miller-Rabin reports it as probable instead of settling
// it by trial division.
const char* const Mersenne89 = "618970019642690137449562111";

TEST(TestPrimality, HeadingsVerdictsAndProbability) {
    struct Case {
        const char* number;
        PrimalityMethod method;
        int rounds;
        int base;
        const char* expected;
    };
    const auto B = PrimalityMethod::BailliePSW;
    const auto M = PrimalityMethod::MillerRabin;
    const Case cases[] = {
        {"97", B, 3, 10, "***Baillie-PSW Primality Test***\n\nValue is Prime"},
        {"91", B, 3, 10, "***Baillie-PSW Primality Test***\n\nValue is Composite"},
        {"97", M, 3, 10, "***Trial Divisions Method***\n\nValue is Prime"},
        {"91", M, 3, 10, "***Miller-Rabin Test***\n\nValue is Composite"},
        {Mersenne89, M, 3, 10,
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 98.4375%"},
        {Mersenne89, M, 1, 10,
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 75%"},
        {"1ffffffffffffffffffffff", M, 3, 16,
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 62.7%"},
        // Base 2: "4" and "100" are no digits there; the constants must still be 4 and 100.
        {"1111111111111111111111111111111111111111111111111111111111111", M, 2, 2,
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 1011101.11%"},
        {" 1,000,003 ", B, 3, 10, "***Baillie-PSW Primality Test***\n\nValue is Prime"},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        CalcSettings s;
        s.NumberBase = c.base;
        const auto r = TestPrimality(c.number, c.method, c.rounds, s, host);
        ASSERT_TRUE(r.has_value()) << c.number;
        EXPECT_EQ(*r, c.expected) << c.number;
        EXPECT_TRUE(host.messages.empty());
        ASSERT_FALSE(host.statuses.empty());
        EXPECT_EQ(host.statuses.front(), "Working...");
        EXPECT_EQ(host.statuses.back(), "Ready...");
    }
}

TEST(TestPrimality, RefusedOperands) {
    RecordingHost host;
    const CalcSettings s;
    EXPECT_FALSE(TestPrimality("12x", PrimalityMethod::BailliePSW, 3, s, host));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0], "Invalid number");

    // Floating text and negative numbers are refused with a reason, by both methods.
    const struct {
        const char* number;
        const char* message;
    } refused[] = {{"97.5", "An integer is required"},
                   {"7.0", "An integer is required"},
                   {"1@3", "An integer is required"},
                   {"-4", MsgNegativePrimality},
                   {"-7", MsgNegativePrimality}};
    for (const auto& c : refused)
        for (PrimalityMethod m : {PrimalityMethod::BailliePSW, PrimalityMethod::MillerRabin}) {
            host.messages.clear();
            EXPECT_FALSE(TestPrimality(c.number, m, 3, s, host)) << c.number;
            EXPECT_EQ(host.messages, std::vector<std::string>{c.message}) << c.number;
            EXPECT_EQ(host.statuses.back(), "Ready...");
        }
}

// 0 and 1 are neither prime nor composite, whichever method is asked.
TEST(TestPrimality, ZeroAndOneAreNeitherPrimeNorComposite) {
    for (const char* n : {"0", "1", " 1 ", "+1"}) {
        RecordingHost host;
        const CalcSettings s;
        EXPECT_EQ(TestPrimality(n, PrimalityMethod::BailliePSW, 3, s, host),
                  "***Baillie-PSW Primality Test***\n\nValue is neither prime nor composite");
        EXPECT_EQ(TestPrimality(n, PrimalityMethod::MillerRabin, 50, s, host),
                  "***Miller-Rabin Test***\n\nValue is neither prime nor composite");
        EXPECT_TRUE(host.messages.empty());
    }
}

// The probability bound is cut, never rounded up, after the digits that tell it from 100, and
// at most twelve of them.
TEST(TestPrimality, ProbabilityIsCutShort) {
    RecordingHost host;
    const CalcSettings s;
    const std::string m89 = "618970019642690137449562111";
    EXPECT_EQ(TestPrimality(m89, PrimalityMethod::MillerRabin, 50, s, host),
              "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > "
              "99.999999999999%");
    EXPECT_EQ(TestPrimality(m89, PrimalityMethod::MillerRabin, 5, s, host),
              "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > "
              "99.902343%"); // 99.90234375, cut after five digits of 4^-5 and two more
}

TEST(TestPrimality, AsksBeforeTestingMoreThan6000Characters) {
    // The limit counts characters of the text: 6001 asks, 6000 does not. One Miller-Rabin round
    // keeps the tests that do run short.
    const std::string at = "1" + std::string(5999, '0') + "1"; // 6001 characters
    const std::string below = std::string(5999, '1') + "3";    // 6000 characters
    const CalcSettings s;
    RecordingHost host; // answers No
    EXPECT_FALSE(TestPrimality(at, PrimalityMethod::MillerRabin, 1, s, host));
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(host.questions[0], "Long calculation|This calculation may take a very long time. "
                                 "Do you want to proceed?");

    RecordingHost quiet;
    EXPECT_TRUE(TestPrimality(below, PrimalityMethod::MillerRabin, 1, s, quiet));
    EXPECT_TRUE(quiet.questions.empty());

    RecordingHost yes;
    yes.answer = Answer::Yes;
    const auto r = TestPrimality(at, PrimalityMethod::MillerRabin, 1, s, yes);
    ASSERT_TRUE(r);
    // Which verdict comes back does not matter here, just that answering Yes lets the test run to
    // its end.
    EXPECT_NE(r->find("Value is"), std::string::npos);
}

// ---- timedPrimalityTest ----

// Children of this process, zombies included.
int childProcessCount() {
    // Reads the Linux /proc tree, where each process has a directory named by its number. A zombie
    // keeps its entry until its parent waits for it, so a child that was killed but not reaped is
    // still counted.
    int count = 0;
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process can end between the directory listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) ++count;
    }
    closedir(proc);
    return count;
}

class TimedPrimality : public ::testing::Test {
protected:
    // The first prime with the given number of decimal digits.
    static std::string primeWithDigits(int digits) {
        Mpz n;
        // 10^(digits - 1) is the smallest number of that length, and the next prime lies just
        // above it: for 3 digits, 100 leads to 101.
        mpz_ui_pow_ui(n, 10, static_cast<unsigned long>(digits - 1));
        mpz_nextprime(n, n);
        // mpz_get_str needs room for a sign and the terminating zero besides the digits. The
        // resize below cuts the unused bytes, so size() equals the digit count that the length
        // limits are tested with.
        std::string s(mpz_sizeinbase(n, 10) + 2, '\0');
        mpz_get_str(s.data(), 10, n);
        s.resize(static_cast<std::size_t>(digits));
        return s;
    }
    // 2^4423 - 1, a prime of 1332 digits.
    static std::string mersenne4423() {
        Mpz n;
        // A new Mpz is zero, so setting one bit makes 2^4423.
        mpz_setbit(n, 4423);
        mpz_sub_ui(n, n, 1);
        std::string s(mpz_sizeinbase(n, 10) + 2, '\0');
        mpz_get_str(s.data(), 10, n);
        // The length is not known in advance here, so the text is cut at the terminator GMP wrote.
        s.resize(s.find('\0'));
        return s;
    }
};

TEST_F(TimedPrimality, TextsUpTo999CharactersAreTestedInline) {
    const std::string p999 = primeWithDigits(999);
    const std::string p1000 = primeWithDigits(1000);
    ASSERT_EQ(p999.size(), 999u);
    ASSERT_EQ(p1000.size(), 1000u);
    int pumps = 0;
    const auto pump = [&] { ++pumps; };
    // With no time at all, only the inline path can answer.
    EXPECT_EQ(timedPrimalityTest(p999, 2, 10, std::chrono::milliseconds(0), pump), 1);
    EXPECT_EQ(pumps, 0);
    // One more digit moves the work to a child process, which cannot answer in no time. The next
    // check shows that giving up leaves no child behind.
    EXPECT_EQ(timedPrimalityTest(p1000, 50, 10, std::chrono::milliseconds(0), pump), 3);
    EXPECT_EQ(childProcessCount(), 0);
}

TEST_F(TimedPrimality, ChildAnswersWithinTheLimit) {
    const std::string p = primeWithDigits(1000);
    EXPECT_EQ(timedPrimalityTest(p, 2, 10), 1);
    std::string composite = p;
    // A final 5 makes the number divisible by 5 and keeps its 1000 characters, so it still takes
    // the child's path.
    composite.back() = '5';
    EXPECT_EQ(timedPrimalityTest(composite, 2, 10), 0);
    EXPECT_EQ(childProcessCount(), 0);
}

TEST_F(TimedPrimality, ChildThatRunsOutOfTimeIsGone) {
    const std::string p = mersenne4423();
    int childrenSeen = 0;
    const auto pump = [&] { childrenSeen = std::max(childrenSeen, childProcessCount()); };
    // 100000 rounds on 4423 bits take minutes: only the 300 ms limit can end it this soon.
    EXPECT_EQ(timedPrimalityTest(p, 100000, 10, std::chrono::milliseconds(300), pump), 3);
    EXPECT_EQ(childrenSeen, 1);        // it ran in a child...
    EXPECT_EQ(childProcessCount(), 0); // ...which is neither running nor a zombie now
}

// Ctrl+C reaches the whole foreground process group: the child ignores it (and SIGTERM and
// SIGHUP), and the parent's stop flag ends the test and the child at once.
TEST_F(TimedPrimality, StopFlagEndsTheTestAndSignalsAreLeftToTheParent) {
    const std::string p = mersenne4423();
    std::atomic<bool> stop{false};
    unsigned long long ignored = 0;
    const auto pump = [&] {
        const std::vector<pid_t> children = test::childProcesses(getpid());
        if (children.size() == 1 && !stop) {
            ignored = test::ignoredSignals(children[0]);
            stop = true;
        }
    };
    // Rounds enough for hours, and no time limit that could end it first.
    EXPECT_EQ(timedPrimalityTest(p, 100000, 10, std::chrono::hours(24), pump, &stop),
              PrimalityStopped);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        EXPECT_TRUE(ignored & (1ull << (sig - 1))) << "signal " << sig;
    EXPECT_EQ(childProcessCount(), 0);
}

TEST_F(TimedPrimality, UnreadableTextIsInternalError39) {
    // The short text fails inline and the 1200-character one on the child's path. Both must end in
    // the same exception in the calling process.
    for (const std::string& text : {std::string("12x"), std::string(1200, 'x')}) {
        try {
            timedPrimalityTest(text, 3, 10);
            ADD_FAILURE() << "no error for text of " << text.size();
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "Internal Error #39");
        }
    }
    EXPECT_EQ(childProcessCount(), 0);
}

} // namespace
} // namespace qz
