// quanzop-cli factor, run as a user runs it: the printed report and time, exit statuses, the
// progress line, Ctrl+C as Suspend during the sieve and the rerun that resumes, a crashed run
// resumed, two runs sharing one data folder, and batches with their result lines and JSON.
#include "../core/TempFolder.h"
#include "Background.h"
#include "RunProcess.h"
#include "gmpUnit.h"
#include "relationsUnit.h"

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

// The digit d followed by `zeros` zeros.
std::string power10(char d, std::size_t zeros) {
    std::string s(zeros + 1, '0');
    s[0] = d;
    return s;
}
using namespace std::chrono_literals;

// A 60-digit semiprime: rho gets 12 seconds on it.
constexpr const char* N100 = "30000000000000000000000000000000000000000000000104300000000000000000"
                             "00000000000000000000000000008909";
constexpr const char* N60 = "300000000000000000000000000966100000000000000000000000029029";
// A 66-digit one sieves for over a second on one thread and reports its first relations within
// a tenth of one: a signal sent on that report lands while it sieves.
constexpr const char* P66a = "100000000000000000000000000000049";
constexpr const char* P66b = "3000000000000000000000000000000149";
constexpr const char* N66 = "300000000000000000000000000000161900000000000000000000000000007301";
// 40-digit semiprimes sieve in well under a second.
constexpr const char* N40 = "3000000000000000015830000000000000002703";
constexpr const char* N40Factors = "10000000000000000051 x 300000000000000000053";
constexpr const char* N45 = "100000000000000000011817000000000000000013689";
constexpr const char* N45Factors = "1000000000000000000117 x 100000000000000000000117";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data folder of the runs: XDG_DATA_HOME in a fresh folder for the life of the test.
class FactorCliTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", home.path().c_str(), 1); }
    fs::path dataFolder() const { return home.path() / "Quanzo Plus"; }
    test::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") {
        return test::runProcess(QUANZOP_CLI, args, input);
    }
    test::TempFolder home;
};

// quanzop-cli in the background, so a test can signal it mid-run.
class Background : public test::Background {
public:
    Background(const std::vector<std::string>& args, const fs::path& folder, int tag = 0)
        : test::Background(QUANZOP_CLI, args, folder, tag) {}
    // Waits until the sieve has reported relations short of its target.
    bool waitForSieving() { return waitForErr(test::SieveIsCollecting); }
};

const std::regex TimeLine("\nTime: \\d+d \\d+h \\d+m \\d+s \n$");

TEST_F(FactorCliTest, PrintsTheResultsBoxAndTheTime) {
    auto r = cli({"factor", "12"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_search(r.out, TimeLine)) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find("\nTime: ") + 1),
              "Factorization of: 12 (2 digits, 4 bits, base: 10)\n\n"
              "***Looking for Small Factors and Powers***\n\n"
              "Factors found so far...\n2\nFactors:\n2^2 x 3\nEnd of Factorization\n");

    // A prime shows no time.
    r = cli({"factor", "97"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Factorization of: 97 (2 digits, 7 bits, base: 10)\n\n97 is prime.\n"
                     "End of Factorization\n");

    r = cli({"--base", "16", "factor", "10000000000000001", "--quick-rho"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n***Using Pollard-Rho***\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nFactors:\n42f01 x 3d30f19cd101\n"), std::string::npos) << r.out;

    r = cli({"factor", "--no-rho", N40});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // no progress on a pipe without --progress
    EXPECT_NE(r.out.find("***Using SIQS Method***"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Pollard"), std::string::npos);
    EXPECT_NE(r.out.find(std::string("\nFactors:\n") + N40Factors + "\n"), std::string::npos)
        << r.out;
}

TEST_F(FactorCliTest, ExitStatusesAndMessages) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string outHas; // "" : nothing on stdout
    };
    // Semiprimes of 100 and 131 digits: no small factor ends the run before the sieve.
    const std::string n100 =
        IntMul(IntNextPrime(power10('1', 49), 10), IntNextPrime(power10('2', 50), 10), 10);
    const std::string n131 =
        IntMul(IntNextPrime(power10('1', 65), 10), IntNextPrime(power10('3', 65), 10), 10);
    ASSERT_EQ(n100.size(), 100u);
    ASSERT_EQ(n131.size(), 131u);
    const Case cases[] = {
        {{"factor", "12x"}, 1, "Invalid number\n", ""},
        {{"factor", "0"}, 1, "Invalid value\n", ""},
        {{"factor", "2.5"}, 1, "An integer is required\n", ""},
        {{"factor", "--quick-rho", "--no-rho", "12"}, 2, "", ""},
        {{"factor", "--threads", "0", "12"}, 2, "", ""},
        {{"factor", "1"}, 0, "", "\n1 has no prime factors\n"},
        // A "Long number" question answered No (stdin is no terminal) interrupts the run, and
        // says why.
        {{"factor", "--no-rho", "--no-ecm", n100},
         1,
         "Long number: answered No (standard input is not a terminal); --yes answers Yes\n",
         "\nFactors:\nINTERRUPTED\n" + n100 + " (not factored)\nEnd"},
        {{"--yes", "factor", "--no-rho", "--no-ecm", n131},
         1,
         "Number too long for SIQS (max 130 digits)\n",
         "\nFactors:\nINTERRUPTED\n" + n131 + " (not factored)\nEnd"},
        {{"factor", "--no-ecm", "--ecm-level", "30", "12"}, 2, "", ""},
        {{"factor", "--ecm-level", "5", "12"}, 2, "", ""},
        {{"factor"}, 2, "", ""},
        {{"factor", "12", "--batch", "-"}, 2, "", ""},
        {{"factor", "--batch", "no such file"}, 1, "Can't read the batch file no such file\n", ""},
        // What is left says so in JSON too.
        {{"factor", "--json", "--no-rho", "--no-ecm", n100},
         1,
         "Long number: answered No (standard input is not a terminal); --yes answers Yes\n",
         "\"completed\":false,\"suspended\":false,\"factors\":[],\"unfactored\":\"" + n100 +
             "\",\"stopped\":\"INTERRUPTED\","},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 2) {
            EXPECT_EQ(r.err, c.err);
        }
        if (c.outHas.empty())
            EXPECT_EQ(r.out, "");
        else
            EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    }
}

// Every seconds field of JSON output as S: the one thing that differs from run to run.
std::string anySeconds(const std::string& json) {
    return std::regex_replace(json, std::regex("\"seconds\":[0-9]+\\.[0-9]{3}\\}"),
                              "\"seconds\":S}");
}

TEST_F(FactorCliTest, BatchPrintsALinePerNumberAndGoesOnPastBadLines) {
    const fs::path file = home.path() / "numbers.txt";
    std::ofstream(file) << "12\n\n12x\n97\n1\n18446744073709551617\r\n2.5\n1,000\n";
    auto r = cli({"factor", "--batch", file.string()});
    EXPECT_EQ(r.status, 1); // not every line was a number
    EXPECT_EQ(r.out, "12: 2^2 x 3\n97: 97\n1:\n18446744073709551617: 274177 x 67280421310721\n"
                     "1000: 2^3 x 5^3\n");
    EXPECT_EQ(r.err, "line 2: Invalid number\nline 3: Invalid number\n"
                     "line 7: An integer is required\n");

    // From stdin, as JSON: a line per number, probable primes told from proven ones (with
    // --no-prove the 30-digit factor stays probable).
    const std::string p30 = IntNextPrime(power10('1', 29), 10);
    r = cli({"--base", "16", "factor", "--json", "--no-prove", "--batch", "-"},
            "c\n" + IntConvertBase(IntMul("3", p30, 10), 10, 16) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string hexP30 = IntConvertBase(p30, 10, 16);
    EXPECT_EQ(anySeconds(r.out),
              "{\"number\":\"c\",\"base\":16,\"completed\":true,\"suspended\":false,"
              "\"factors\":[{\"factor\":\"2\",\"multiplicity\":2,\"prime\":\"proven\",\"methods\":"
              "[\"small\"]},{\"factor\":\"3\",\"multiplicity\":1,\"prime\":\"proven\",\"methods\":["
              "\"small\"]}],\"unfactored\":null,\"stopped\":null,\"seconds\":S}\n"
              "{\"number\":\"" +
                  IntConvertBase(IntMul("3", p30, 10), 10, 16) +
                  "\",\"base\":16,\"completed\":true,\"suspended\":false,\"factors\":[{\"factor\":"
                  "\"3\",\"multiplicity\":1,\"prime\":\"proven\",\"methods\":[\"small\"]},{"
                  "\"factor\":\"" +
                  hexP30 +
                  "\",\"multiplicity\":1,\"prime\":\"probable\",\"methods\":[\"small\"]}],"
                  "\"unfactored\":null,\"stopped\":null,\"seconds\":S}\n");
}

TEST_F(FactorCliTest, CtrlCStopsTheBatchAtTheNumberItSuspends) {
    const fs::path file = home.path() / "numbers.txt";
    std::ofstream(file) << N66 << "\n12\n";
    {
        Background run(
            {"--progress", "factor", "--threads", "1", "--no-rho", "--batch", file.string()},
            home.path());
        ASSERT_TRUE(run.waitForSieving()) << run.err();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.out(), std::string(N66) + ": " + N66 + " (not factored) [SUSPENDED]\n");
        EXPECT_NE(run.err().find("The batch stopped after line 1\n"), std::string::npos)
            << run.err();
    }
    // The same batch again resumes the number and goes on.
    const auto r = cli({"factor", "--threads", "1", "--no-rho", "--batch", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(N66) + ": " + P66a + " x " + P66b + "\n12: 2^2 x 3\n");
}

TEST_F(FactorCliTest, ProgressLinesOnRequest) {
    // With --progress on a pipe: a line at most once a second, from the first stage on; the
    // report itself stays on stdout.
    const auto r = cli({"--progress", "factor", "--no-rho", N40});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("***Looking for Small Factors and Powers***\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Factors:"), std::string::npos) << r.err;
}

TEST_F(FactorCliTest, TuneMeasuresAndKeepsTheSieveSpeed) {
    const auto r = cli({"tune", "--threads", "2", "--rounds", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("1 thread: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n2 threads: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n100: 2: "), std::string::npos) << r.out;
    const std::string kept = readFile(dataFolder() / "sievespeed.txt");
    EXPECT_EQ(kept.rfind("quanzop sieve speed 2\ndigits 60\ncores ", 0), 0u) << kept;
    EXPECT_NE(kept.find("\nthreads 1 "), std::string::npos) << kept;
    EXPECT_NE(kept.find("\nthreads 2 "), std::string::npos) << kept;
    EXPECT_EQ(cli({"tune", "--threads", "0"}).status, 2);
}

TEST_F(FactorCliTest, CtrlCSuspendsTheSieveAndARerunResumes) {
    {
        Background run({"--progress", "factor", "--threads", "1", "--no-rho", N66}, home.path());
        // The progress line names the stage and the sieve's count, rate and time left.
        ASSERT_TRUE(run.waitForErr([](const std::string& err) {
            return err.find("***Using SIQS Method***  Relations found: ") != std::string::npos &&
                   test::SieveIsCollecting(err);
        })) << run.err();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_NE(run.out().find("\nFactors:\nSUSPENDED\n"), std::string::npos) << run.out();
        EXPECT_TRUE(std::regex_search(run.out(), TimeLine)) << run.out();
    }
    EXPECT_TRUE(fs::exists(dataFolder() / "vedavozude.ini"));
    const auto r = cli({"factor", "--no-rho", N66});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("***Using SIQS Method (Resuming)***"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Resuming an interrupted sieve run"), std::string::npos);
    EXPECT_NE(r.out.find(std::string("\nFactors:\n") + P66a + " x " + P66b + "\n"),
              std::string::npos)
        << r.out;
    // Nothing is left to resume.
    for (const auto& e : fs::directory_iterator(dataFolder()))
        EXPECT_NE(e.path().extension(), ".bin") << e.path();
}

TEST_F(FactorCliTest, SigtermOutsideTheSieveAborts) {
    // Long enough for its quick rho (3 s) to be seen, which offers no Suspend.
    Background run({"--progress", "--yes", "factor", "--quick-rho", "--no-ecm", N100}, home.path());
    ASSERT_TRUE(run.waitForErr("***Using Pollard-Rho***"));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.out().find("\nFactors:\nINTERRUPTED\n"), std::string::npos) << run.out();
    EXPECT_EQ(run.out().find("SIQS"), std::string::npos);
}

TEST_F(FactorCliTest, ASecondCtrlCEndsAtOnceAndNothingIsCorrupted) {
    {
        Background run({"--progress", "factor", "--threads", "1", "--no-rho", N66}, home.path());
        ASSERT_TRUE(run.waitForSieving()) << run.err();
        run.signal(SIGINT);
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 1);
    }
    // Whatever the moment, the next run factors the number (resuming or afresh).
    const auto r = cli({"factor", "--no-rho", N66});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\nFactors:\n") + P66a + " x " + P66b + "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(FactorCliTest, ACrashedSieveRunIsResumedAndSaysSo) {
    {
        Background run({"--progress", "factor", "--threads", "1", "--no-rho", N66}, home.path());
        ASSERT_TRUE(run.waitForSieving()) << run.err();
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait(), 128 + SIGKILL);
    }
    const auto r = cli({"factor", "--no-rho", N66});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("***Using SIQS Method (Resuming)***\nResuming an interrupted sieve run\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("\nFactors:\n") + P66a + " x " + P66b + "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(FactorCliTest, TwoRunsShareOneDataFolder) {
    // Different numbers at once.
    {
        Background a({"factor", "--threads", "1", "--no-rho", N40}, home.path(), 1);
        Background b({"factor", "--threads", "1", "--no-rho", N45}, home.path(), 2);
        EXPECT_EQ(a.wait(), 0) << a.err();
        EXPECT_EQ(b.wait(), 0) << b.err();
        EXPECT_NE(a.out().find(std::string("\nFactors:\n") + N40Factors + "\n"), std::string::npos)
            << a.out();
        EXPECT_NE(b.out().find(std::string("\nFactors:\n") + N45Factors + "\n"), std::string::npos)
            << b.out();
    }
    // The same number, the second run started while the first sieves: the live run's entry
    // and files are not the second's to resume or clean up, and both finish.
    Background a({"--progress", "factor", "--threads", "1", "--no-rho", N66}, home.path(), 3);
    ASSERT_TRUE(a.waitForSieving()) << a.err();
    const auto b = cli({"factor", "--threads", "1", "--no-rho", N66});
    EXPECT_EQ(a.wait(), 0) << a.err();
    const std::string factors = std::string("\nFactors:\n") + P66a + " x " + P66b + "\n";
    EXPECT_NE(a.out().find(factors), std::string::npos) << a.out();
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find(factors), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("Resuming"), std::string::npos) << b.out;
}

// The size of one index-file write of a full buffer: between syncs the file only grows by whole
// such writes, and a sync writes whatever is buffered, so the size's remainder by it changes only
// at a sync (or stays, one time in 1023, and the next sync shows).
constexpr std::uintmax_t FullIndexWrite =
    (siqs::IndexBufferSize / siqs::IndexRecordSize - 1) * siqs::IndexRecordSize;

// A kill costs the sieving since the last sync, not the run: everything counted before a sync is
// on disk after a SIGKILL, and the run resumes from it, also when the kill tore the last data item
// or the last index record. The kill follows a sync seen on disk, never a wait of so many seconds.
TEST_F(FactorCliTest, AKillLosesOnlyWhatCameAfterTheLastSync) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "half a minute of sieving in the release build; minutes under the sanitizers";
#endif
    // Two primes of 42 digits: an 83-digit number that sieves for well over the ten seconds to
    // the first sync on one thread of a fast core (about 30 s on one here).
    Mpz p, q, n;
    mpz_ui_pow_ui(p, 10, 41);
    mpz_nextprime(p, p);
    mpz_ui_pow_ui(q, 10, 41);
    mpz_mul_ui(q, q, 3);
    mpz_nextprime(q, q);
    mpz_mul(n, p, q);
    const std::string pt = IntToText(p, 10), qt = IntToText(q, 10), nt = IntToText(n, 10);

    std::string slot;
    unsigned long countedBeforeSync = 0;
    {
        Background run({"--progress", "factor", "--threads", "1", "--no-rho", nt}, home.path());
        ASSERT_TRUE(run.waitForSieving()) << run.err();
        ASSERT_TRUE(run.waitFor([&] {
            for (const auto& e : fs::directory_iterator(dataFolder()))
                if (e.path().filename().string().rfind("siqsidx", 0) == 0)
                    slot = e.path().filename().string().substr(7);
            return !slot.empty();
        }));
        const fs::path index = dataFolder() / ("siqsidx" + slot);
        const auto remainder = [&] {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(index, ec);
            return ec ? 0 : size % FullIndexWrite;
        };
        // The count reported, then a sync after it.
        countedBeforeSync = test::LastSieveProgress(run.err())->count;
        const std::uintmax_t before = remainder();
        ASSERT_TRUE(run.waitFor([&] { return remainder() != before; })) << run.err();
        ASSERT_TRUE(test::SieveIsCollecting(run.err())) << "the sieve ended before a sync";
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait(), 128 + SIGKILL);
    }
    ASSERT_GT(countedBeforeSync, 0u);

    // Three copies of what the kill left: as it is, the data file cut inside its last item, the
    // index file cut inside its last record; each resumed on two threads, side by side.
    std::vector<test::TempFolder> copies(3);
    std::vector<std::unique_ptr<Background>> resumed;
    for (int variant = 0; variant < 3; ++variant) {
        const fs::path folder = copies[variant].path() / "Quanzo Plus";
        fs::copy(dataFolder(), folder, fs::copy_options::recursive);
        const fs::path index = folder / ("siqsidx" + slot);
        const fs::path data = folder / ("siqsdata" + slot);
        if (variant == 1) fs::resize_file(data, fs::file_size(data) - 6);
        if (variant == 2) fs::resize_file(index, fs::file_size(index) - 5);
        setenv("XDG_DATA_HOME", copies[variant].path().c_str(), 1);
        resumed.push_back(std::make_unique<Background>(
            std::vector<std::string>{"--progress", "factor", "--threads", "2", "--no-rho", nt},
            copies[variant].path(), variant));
    }
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    const std::regex count("Relations found: (\\d+) \\(");
    for (int variant = 0; variant < 3; ++variant) {
        Background& r = *resumed[variant];
        EXPECT_EQ(r.wait(), 0) << variant << r.err();
        const std::string out = r.out(), err = r.err();
        EXPECT_NE(
            out.find("***Using SIQS Method (Resuming)***\nResuming an interrupted sieve run\n"),
            std::string::npos)
            << variant << out;
        EXPECT_NE(out.find("\nFactors:\n" + pt + " x " + qt + "\n"), std::string::npos)
            << variant << out;
        // The first count of the resumed run starts from what was replayed: a torn tail costs
        // one relation at most.
        std::smatch first;
        ASSERT_TRUE(std::regex_search(err, first, count)) << err;
        EXPECT_GE(std::stoul(first[1].str()) + (variant ? 1 : 0), countedBeforeSync) << variant;
    }
}

} // namespace
} // namespace qz
