// quanzop-cli factor and the signals a terminal sends its foreground process group: Ctrl+C,
// SIGTERM and the hangup of a closed terminal during the bounded primality test (whose child
// must leave them to the parent) and during the sieve (which suspends).
#include "../core/TempFolder.h"
#include "Background.h"
#include "ChildProcesses.h"
#include "GmpTypes.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qz {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// quanzop-cli in a process group of its own, as a shell starts a foreground job, with its
// standard input from a file and its output in files.
class Job : public test::Background {
public:
    Job(const std::vector<std::string>& args, const fs::path& folder, const std::string& input)
        : test::Background(QUANZOP_CLI, args, folder, 0, true, input) {}
    std::vector<pid_t> children() const { return test::childProcesses(pid()); }
};

class FactorSignals : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", home.path().c_str(), 1); }
    test::TempFolder home;
};

// 2^86243 - 1, a prime of 25,962 digits: GMP's test of it takes far longer than the 30 seconds
// the driver gives it, so only the signal can end the run while the child works.
std::string bigPrime() {
    Mpz n;
    mpz_setbit(n, 86243);
    mpz_sub_ui(n, n, 1);
    return IntToText(n, 10);
}

TEST_F(FactorSignals, DuringTheLongPrimalityTestAStopIsAnInterruption) {
    const std::string prime = bigPrime();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Job job({"factor", "-"}, home.path(), prime + "\n");
        pid_t child = 0;
        ASSERT_TRUE(job.waitFor([&] {
            const std::vector<pid_t> c = job.children();
            if (c.empty()) return false;
            child = c.front();
            return true;
        })) << job.err();
        job.signalGroup(sig);
        EXPECT_EQ(job.wait(), 1) << job.err();
        const std::string out = job.out();
        EXPECT_NE(out.find("Factors:\nINTERRUPTED\n" + prime + " (not factored)\n"),
                  std::string::npos)
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        EXPECT_EQ(out.find("Primality testing was going to take too long"), std::string::npos);
        EXPECT_EQ(job.err(), "");
        // The child was reaped before the program ended.
        EXPECT_EQ(kill(child, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// The hangup of a closed terminal suspends the sieve as SIGTERM does.
TEST_F(FactorSignals, HangupSuspendsTheSieve) {
    // A 66-digit semiprime sieves for over a second on one thread, its first report within a
    // tenth of one: the hangup lands while it sieves.
    const std::string n = "300000000000000000000000000000161900000000000000000000000000007301";
    Job job({"--progress", "factor", "--threads", "1", "--no-rho", "--no-ecm", n}, home.path(), "");
    ASSERT_TRUE(job.waitForErr(test::SieveIsCollecting)) << job.err();
    job.signalGroup(SIGHUP);
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.out().find("Factors:\nSUSPENDED\n"), std::string::npos) << job.out();
    EXPECT_NE(readFile(home.path() / "Quanzo Plus" / "vedavozude.ini").find("SIQS=" + n),
              std::string::npos);
}

} // namespace
} // namespace qz
