// Whole sieve runs through the entry points, in a temporary data folder: factors of semiprimes
// and harder shapes, suspend and resume, abort, slot choice, orphan files and slot locks.
#include "SIQSMain.h"
#include "IniFile.h"

#include <gtest/gtest.h>

#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qz::siqs {
namespace {

namespace fs = std::filesystem;

std::string Text(mpz_srcptr v) {
    char* s = mpz_get_str(nullptr, 10, v);
    std::string r = s;
    free(s);
    return r;
}

class SiqsRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/siqs_main_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder = templ;
        gmp_randinit_mt(rs);
        gmp_randseed_ui(rs, 2024);
    }
    void TearDown() override {
        gmp_randclear(rs);
        fs::remove_all(folder);
    }

    std::string Prime(unsigned digits) {
        Mpz p, lo;
        mpz_ui_pow_ui(lo, 10, digits - 1);
        mpz_urandomm(p, rs, lo);
        mpz_addmul_ui(p, lo, 2);
        mpz_nextprime(p, p);
        return Text(p);
    }
    static std::string Product(const std::vector<std::string>& factors) {
        Mpz n, f;
        mpz_set_ui(n, 1);
        for (const auto& t : factors) {
            mpz_set_str(f, t.c_str(), 10);
            mpz_mul(n, n, f);
        }
        return Text(n);
    }
    // Runs SiqsFactor as the driver does and checks the result is a proper divisor of n.
    std::string FactorOnce(const std::string& n, TSiqs& siqs) {
        state.SievedNumber = n;
        const std::string f = siqs.SiqsFactor(n);
        Mpz a, b;
        mpz_set_str(a, n.c_str(), 10);
        EXPECT_EQ(mpz_set_str(b, f.c_str(), 10), 0) << f;
        EXPECT_GT(mpz_cmp_ui(b, 1), 0) << f;
        EXPECT_LT(mpz_cmp(b, a), 0) << f;
        EXPECT_TRUE(mpz_divisible_p(a, b)) << f << " does not divide " << n;
        return f;
    }

    fs::path folder;
    gmp_randstate_t rs;
    StopFlags flags;
    TFactorizationState state;
};

TEST_F(SiqsRunTest, SplitsSemiprimesOfManySizes) {
    bool multiplied = false;
    for (unsigned digits : {30u, 40u, 50u, 60u}) {
        const std::string p = Prime(digits / 2), q = Prime(digits - digits / 2);
        TSiqs siqs(folder, flags, state);
        siqs.Threads = 1;
        siqs.SiqsPrepare();
        const std::string f = FactorOnce(Product({p, q}), siqs);
        EXPECT_TRUE(f == p || f == q) << digits << " digits: " << f;
        // A run that yields a factor leaves no files behind.
        EXPECT_FALSE(fs::exists(siqs.IndexPath(siqs.SieveSlot)));
        EXPECT_FALSE(fs::exists(siqs.DataPath(siqs.SieveSlot)));
        multiplied |= siqs.LastRun.Multiplier > 1;
    }
    EXPECT_TRUE(multiplied); // some of these numbers sieve as k*N with k > 1
}

TEST_F(SiqsRunTest, HarderShapes) {
    struct Case {
        std::vector<std::string> factors;
    };
    const std::string p = Prime(14), q = Prime(15), r = Prime(16), big = Prime(25);
    const std::vector<std::vector<std::string>> cases = {
        {p, q, r},   // three primes: every result is a proper divisor, pending ones too
        {p, p, big}, // a square factor
        {Prime(18), Prime(19), Prime(20)},
    };
    for (const auto& factors : cases) {
        const std::string n = Product(factors);
        TSiqs siqs(folder, flags, state);
        siqs.Threads = 2;
        siqs.SiqsPrepare();
        const std::string f = FactorOnce(n, siqs);
        Mpz a, b;
        mpz_set_str(a, n.c_str(), 10);
        for (const std::string& pending : siqs.PendingFactors) {
            mpz_set_str(b, pending.c_str(), 10);
            EXPECT_TRUE(mpz_divisible_p(a, b) && mpz_cmp(a, b) != 0 && mpz_cmp_ui(b, 1) > 0)
                << pending;
        }
        (void)f;
    }
}

TEST_F(SiqsRunTest, PerfectPowerIsSplitByItsRoot) {
    const std::string p = Prime(20);
    TSiqs siqs(folder, flags, state);
    siqs.SiqsPrepare();
    EXPECT_EQ(FactorOnce(Product({p, p}), siqs), p);
}

// Suspends after some relations, then a new sieve object (as a new process would) resumes from
// the files and the ini entry and finishes with the right factor; suspended with one worker and
// resumed with two, and the other way round.
TEST_F(SiqsRunTest, SuspendThenResume) {
    const std::string p = Prime(29), q = Prime(30);
    const std::string n = Product({p, q});
    for (const auto& [before, after] : {std::pair{1u, 2u}, std::pair{2u, 1u}}) {
        SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after) + " threads");
        state = TFactorizationState{};
        {
            TSiqs siqs(folder, flags, state);
            siqs.Threads = before;
            siqs.SiqsPrepare();
            state.FactorTarget = n;
            state.FactorStartTime = NowInDays();
            // Suspend once the sieve has reported some progress.
            siqs.OnStatus = [&] {
                if (siqs.SieveStatus.rfind("Relations found: ", 0) == 0 &&
                    std::strtoul(siqs.SieveStatus.c_str() + 17, nullptr, 10) > 300) {
                    flags.SuspendRequested = true;
                    flags.AbortRequested = true;
                }
            };
            state.SievedNumber = n;
            EXPECT_EQ(siqs.SiqsFactor(n), "-2");
            EXPECT_TRUE(siqs.LastSuspendSaved());
            EXPECT_TRUE(fs::exists(siqs.IndexPath(siqs.SieveSlot)));
            const IniFile ini = IniFile::load(siqs.IniPath());
            EXPECT_TRUE(ini.value("Numbers", std::to_string(siqs.SieveSlot)).has_value());
            EXPECT_EQ(ini.value("Factors_" + std::to_string(siqs.SieveSlot), "SIQS").value_or(""),
                      n);
        }
        flags.AbortRequested = false;
        flags.SuspendRequested = false;
        TFactorizationState fresh;
        TSiqs again(folder, flags, fresh);
        again.Threads = after;
        again.SiqsPrepare();
        const auto saved = again.readResumeState(n);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->SievedNumber, n);
        EXPECT_FALSE(saved->Crashed);
        fresh.FactorTarget = n;
        fresh.ResumeSieve = true;
        fresh.SievedNumber = saved->SievedNumber;
        const std::string f = again.SiqsFactor(n);
        EXPECT_TRUE(f == p || f == q) << f;
        EXPECT_GT(again.LastRun.Replay.Records, 0u);
        // The resumed run ended: its entry and files are gone.
        const IniFile ini = IniFile::load(again.IniPath());
        EXPECT_FALSE(ini.value("Numbers", std::to_string(again.SieveSlot)).has_value());
        EXPECT_FALSE(fs::exists(again.IndexPath(again.SieveSlot)));
    }
}

TEST_F(SiqsRunTest, AbortDeletesTheSlotFiles) {
    const std::string n = Product({Prime(28), Prime(29)});
    TSiqs siqs(folder, flags, state);
    siqs.SiqsPrepare();
    state.FactorTarget = n;
    siqs.OnStatus = [&] { flags.AbortRequested = true; };
    state.SievedNumber = n;
    EXPECT_EQ(siqs.SiqsFactor(n), "-2");
    EXPECT_FALSE(fs::exists(siqs.IndexPath(siqs.SieveSlot)));
    EXPECT_FALSE(fs::exists(siqs.DataPath(siqs.SieveSlot)));
    const IniFile ini = IniFile::load(siqs.IniPath());
    EXPECT_FALSE(ini.hasSection("Factors_" + std::to_string(siqs.SieveSlot)));
}

TEST_F(SiqsRunTest, SlotChoiceOrphansAndLocks) {
    TSiqs probe(folder, flags, state);
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    touch(probe.IndexPath(0));
    touch(probe.DataPath(1));
    {
        TSiqs siqs(folder, flags, state);
        siqs.SiqsPrepare();
        EXPECT_EQ(siqs.SieveSlot, 2);
    }
    // Slot 3's files belong to a live run of another process: its lock is held.
    touch(probe.IndexPath(3));
    touch(probe.DataPath(3));
    const int fd = ::open((folder / "siqslock3.lck").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    {
        TSiqs siqs(folder, flags, state);
        siqs.SiqsPrepare();
        EXPECT_FALSE(siqs.readResumeState("12345").has_value());
        // Orphans (no ini entry, no lock) are gone; the locked slot is untouched.
        EXPECT_FALSE(fs::exists(probe.IndexPath(0)));
        EXPECT_FALSE(fs::exists(probe.DataPath(1)));
        EXPECT_TRUE(fs::exists(probe.IndexPath(3)));
        EXPECT_TRUE(fs::exists(probe.DataPath(3)));
    }
    ::close(fd);
}

// Hand-edited or damaged ini entries are no saved state: never an error, a hang or a crash.
TEST_F(SiqsRunTest, MalformedSavedStatesAreIgnored) {
    const std::string n = "1000000016000000063"; // 1000000007 * 1000000009
    TSiqs probe(folder, flags, state);
    const std::vector<std::vector<std::pair<std::string, std::string>>> damaged = {
        {{"count", "5"}, {"0", "3::1"}, {"SIQS", n}}, // more entries counted than given
        {{"count", "1"}, {"0", "1000000007::2000000000"}, {"SIQS", "1000000009"}},
        {{"count", "1"}, {"0", "1000000007"}, {"SIQS", "1000000009"}}, // no "::"
        {{"count", "0"}},                                              // no SIQS
        {{"count", "0"}, {"SIQS", ""}},
        {{"count", "0"}, {"SIQS", "12"}}, // does not divide
        {{"count", "x"}, {"SIQS", n}},
    };
    for (const auto& entries : damaged) {
        IniFile ini;
        Mpz v;
        mpz_set_str(v, n.c_str(), 10);
        char* b36 = mpz_get_str(nullptr, 36, v);
        ini.setValue("Numbers", "0", b36);
        free(b36);
        for (const auto& [k, val] : entries)
            ini.setValue("Factors_0", k, val);
        ASSERT_TRUE(ini.save(probe.IniPath()));
        std::ofstream(probe.IndexPath(0)) << "";
        std::ofstream(probe.DataPath(0)) << "";
        TSiqs siqs(folder, flags, state);
        siqs.SiqsPrepare();
        EXPECT_FALSE(siqs.readResumeState(n).has_value());
    }
    // A "Numbers" value that is not base-36 text.
    IniFile ini;
    ini.setValue("Numbers", "0", "not a number!");
    ASSERT_TRUE(ini.save(probe.IniPath()));
    TSiqs siqs(folder, flags, state);
    siqs.SiqsPrepare();
    EXPECT_FALSE(siqs.readResumeState(n).has_value());
}

} // namespace
} // namespace qz::siqs
