// quanzop-mpi under mpirun on this machine, as a user runs it: the same report as quanzop-cli,
// a suspension by signal resumed with another rank count, and a rank killed mid-run with the
// run resumed by quanzop-cli.
#include "../core/TempFolder.h"
#include "Background.h"
#include "RunProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 60-digit semiprime, and a 66-digit one that sieves a few seconds on two ranks: time to
// signal it mid-sieve.
constexpr const char* N60 = "300000000000000000000000000966100000000000000000000000029029";
constexpr const char* N60Factors =
    "100000000000000000000000000319 x 3000000000000000000000000000091";
// Sieves for seconds on two ranks, so that a signal lands while it runs.
constexpr const char* N72 =
    "600000000000000000000000000000000410300000000000000000000000000000008159";
constexpr const char* N72Factors =
    "300000000000000000000000000000000199 x 2000000000000000000000000000000000041";

// A file that cannot be opened reads as an empty string. The polling below relies on this, since
// the child may not have created its output yet and a process may vanish from /proc. Reading to
// the end also suits /proc files, which report size 0.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The report without what differs from run to run: the time and the solver's iterations.
std::string stableLines(const std::string& out) {
    // The line break is part of the match, so the whole line goes and no blank one is left in its
    // place.
    static const std::regex varying("(Time: [^\n]*|Block Lanczos halted after \\d+ iterations)\n");
    return std::regex_replace(out, varying, "");
}

// Returns the arguments without the launcher's own name, which Background adds as argv[0].
// --oversubscribe lets Open MPI start more ranks than the machine has slots.
std::vector<std::string> mpirun(int ranks, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-n", std::to_string(ranks), "--oversubscribe", QUANZOP_MPI};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// mpirun in the background, leading a process group of its own, so a test can signal it mid-run
// and nothing it started outlives the test.
class Background : public test::Background {
public:
    Background(const std::vector<std::string>& args, const fs::path& folder)
        : test::Background(QUANZOP_MPIRUN, args, folder, 0, true) {}
    // Waits until the sieve has reported relations short of its target.
    bool waitForSieving() { return waitForErr(test::SieveIsCollecting); }
    // The process of one rank, found among mpirun's children by its rank number.
    pid_t rankProcess(int rank) const {
        const std::string tag = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent != pid()) continue;
            const std::string env = readFile(e.path() / "environ");
            if (env.find(tag + '\0') != std::string::npos) return std::stoi(name);
        }
        return -1;
    }
};

// GoogleTest builds a new fixture for each test, while the runs within one test share the data
// folder. That is how a later run finds the state an earlier one saved.
class MpiCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The programs started by the test inherit this variable, which directs their data into
        // the temporary folder instead of the user's own.
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        // Open MPI refuses to run as root, as in many containers, unless both variables are set.
        if (geteuid() == 0) {
            setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
            setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        }
    }
    fs::path ini() const { return home.path() / "Quanzo Plus" / "vedavozude.ini"; }
    test::ProcessResult run(int ranks, const std::vector<std::string>& args) {
        return test::runProcess(QUANZOP_MPIRUN, mpirun(ranks, args));
    }
    test::TempFolder home;
    test::TempFolder scratch;
};

TEST_F(MpiCliTest, FactorsAsQuanzopCliDoes) {
    const auto mpi = run(3, {"factor", "--threads", "1", N60});
    ASSERT_EQ(mpi.status, 0) << mpi.err;
    EXPECT_NE(mpi.out.find(std::string("\nFactors:\n") + N60Factors + "\n"), std::string::npos)
        << mpi.out;
    const auto cli =
        test::runProcess(QUANZOP_CLI, {"factor", "--no-rho", "--no-ecm", "--threads", "1", N60});
    ASSERT_EQ(cli.status, 0) << cli.err;
    // The reports are compared whole, so a line that differs between the programs or changes from
    // run to run fails here unless stableLines removes it.
    EXPECT_EQ(stableLines(mpi.out), stableLines(cli.out));
    // Nothing is left behind in the data folder but its locks.
    for (const auto& e : fs::directory_iterator(home.path() / "Quanzo Plus"))
        EXPECT_NE(e.path().extension(), ".bin") << e.path();

    // A usage error is one message from rank 0 and status 2, not one per rank.
    const auto bad = run(3, {"factor", "--threads", "0", N60});
    EXPECT_EQ(bad.status, 2);
    const std::string err = bad.err;
    // The first and last positions differ as soon as a second rank prints the message too.
    EXPECT_EQ(err.find("--threads"), err.rfind("--threads")) << err;
}

TEST_F(MpiCliTest, SigtermSuspendsAndAnotherRankCountResumes) {
    {
        Background job(mpirun(3, {"--progress", "factor", "--threads", "1", N72}), scratch.path());
        ASSERT_TRUE(job.waitForSieving()) << job.err();
        job.signal(SIGTERM);
        EXPECT_NE(job.wait(), 0);
        EXPECT_NE(job.out().find("SUSPENDED"), std::string::npos) << job.out() << job.err();
    }
    EXPECT_NE(readFile(ini()).find("state=suspended"), std::string::npos) << readFile(ini());

    const auto resumed = run(2, {"factor", "--threads", "1", N72});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("***Using SIQS Method (Resuming)***"), std::string::npos)
        << resumed.out;
    EXPECT_NE(resumed.out.find(std::string("\nFactors:\n") + N72Factors + "\n"), std::string::npos)
        << resumed.out;
}

TEST_F(MpiCliTest, AKilledRankEndsTheJobAndQuanzopCliResumes) {
    {
        Background job(mpirun(3, {"--progress", "factor", "--threads", "1", N72}), scratch.path());
        ASSERT_TRUE(job.waitForSieving()) << job.err();
        const pid_t victim = job.rankProcess(2);
        ASSERT_GT(victim, 0);
        kill(victim, SIGKILL);
        EXPECT_NE(job.wait(), 0);
        EXPECT_EQ(job.out().find(N72Factors), std::string::npos) << job.out();
    }
    const auto resumed =
        test::runProcess(QUANZOP_CLI, {"factor", "--no-rho", "--no-ecm", "--threads", "1", N72});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("***Using SIQS Method (Resuming)***"), std::string::npos)
        << resumed.out;
    EXPECT_NE(resumed.out.find(std::string("\nFactors:\n") + N72Factors + "\n"), std::string::npos)
        << resumed.out;
}

} // namespace
} // namespace qz
