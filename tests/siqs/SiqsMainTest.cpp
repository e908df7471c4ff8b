// Whole sieve runs through the entry points, in a temporary data folder: factors of semiprimes
// and harder shapes, suspend and resume, abort, slot choice, orphan files and slot locks.
#include "SIQSMain.h"
#include "EngineError.h"
#include "IniFile.h"

#include <gtest/gtest.h>

#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
        // The resumed run ended: its files are gone, and its entry once the factors are
        // recorded.
        EXPECT_FALSE(fs::exists(again.IndexPath(again.SieveSlot)));
        again.FactorsRecorded("1");
        const IniFile ini = IniFile::load(again.IniPath());
        EXPECT_FALSE(ini.value("Numbers", std::to_string(again.SieveSlot)).has_value());
    }
}

// Suspend during the matrix step lands there, not after the solve: the relations are kept and
// a new run solves them without sieving more.
TEST_F(SiqsRunTest, SuspendInTheMatrixStepKeepsTheRelations) {
    const std::string p = Prime(29), q = Prime(30);
    const std::string n = Product({p, q});
    {
        TSiqs siqs(folder, flags, state);
        siqs.Threads = 2;
        siqs.SiqsPrepare();
        state.FactorTarget = n;
        state.FactorStartTime = NowInDays();
        bool solved = false;
        siqs.OnStatus = [&] {
            if (siqs.SieveStatus == "Running Block Lanczos algorithm") {
                flags.SuspendRequested = true;
                flags.AbortRequested = true;
            }
            solved |= siqs.SieveStatus.rfind("Block Lanczos halted", 0) == 0;
        };
        state.SievedNumber = n;
        EXPECT_EQ(siqs.SiqsFactor(n), "-2");
        EXPECT_TRUE(siqs.LastSuspendSaved());
        EXPECT_FALSE(solved); // the solve stopped in its first steps
        EXPECT_TRUE(fs::exists(siqs.IndexPath(siqs.SieveSlot)));
    }
    flags.AbortRequested = false;
    flags.SuspendRequested = false;
    TFactorizationState fresh;
    TSiqs again(folder, flags, fresh);
    again.Threads = 2;
    again.SiqsPrepare();
    const auto saved = again.readResumeState(n);
    ASSERT_TRUE(saved.has_value());
    fresh.FactorTarget = n;
    fresh.ResumeSieve = true;
    fresh.SievedNumber = saved->SievedNumber;
    const std::string f = again.SiqsFactor(n);
    EXPECT_TRUE(f == p || f == q) << f;
    EXPECT_EQ(again.LastRun.Stats.Polynomials, 0u); // solved what was kept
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

// Writes a saved entry for slot 0 of `n` with `entries` in its "Factors_0" section.
void SaveEntry(const TSiqs& siqs, const std::string& n,
               const std::vector<std::pair<std::string, std::string>>& entries,
               const std::string& prefix = "") {
    IniFile ini;
    Mpz v;
    mpz_set_str(v, n.c_str(), 10);
    char* b36 = mpz_get_str(nullptr, 36, v);
    ini.setValue("Numbers", "0", b36);
    free(b36);
    for (const auto& [k, val] : entries)
        ini.setValue("Factors_0", k, val);
    std::ofstream(siqs.IniPath(), std::ios::binary) << prefix << ini.text();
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
        // Factors and the number being sieved must make up the whole number, and be primes.
        {{"count", "0"}, {"SIQS", "1000000009"}},
        {{"count", "1"}, {"0", "1::1"}, {"SIQS", n}},
        {{"count", "0"}, {"SIQS", n}, {"found", "1000000007,12"}},
        {{"count", "0"}, {"SIQS", n}, {"multiplier", "-3"}},
    };
    for (const auto& entries : damaged) {
        SaveEntry(probe, n, entries);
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

// An ini that does not load is an error, and nothing is deleted on its strength; one that
// starts with a byte-order mark loads; a save killed before its rename leaves nothing behind.
TEST_F(SiqsRunTest, SavedStatesSurviveAnIniThatDoesNotLoad) {
    const std::string n = "1000000016000000063";
    TSiqs probe(folder, flags, state);
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    touch(probe.IndexPath(0));
    touch(probe.DataPath(0));
    touch(probe.IndexPath(5)); // an orphan: deleted only once the ini has been read
    ASSERT_EQ(::mkfifo(probe.IniPath().c_str(), 0644), 0);
    {
        TSiqs siqs(folder, flags, state);
        EXPECT_THROW(siqs.SiqsPrepare(), EngineError);
        try {
            siqs.readResumeState(n);
            ADD_FAILURE() << "no error for an ini that is a FIFO";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find("vedavozude.ini: not a regular file"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::exists(probe.IndexPath(0)));
        EXPECT_TRUE(fs::exists(probe.IndexPath(5)));
    }
    fs::remove(probe.IniPath());
    SaveEntry(probe, n, {{"count", "0"}, {"SIQS", n}}, "\xEF\xBB\xBF");
    touch(probe.IniPath().string() + ".Ab12Cd");
    TSiqs siqs(folder, flags, state);
    siqs.SiqsPrepare();
    const auto saved = siqs.readResumeState(n);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Slot, 0);
    EXPECT_FALSE(fs::exists(probe.IndexPath(5)));
    EXPECT_FALSE(fs::exists(probe.IniPath().string() + ".Ab12Cd"));
}

// A FIFO in a slot file's place is refused with a message, never waited on.
TEST_F(SiqsRunTest, SlotFilesMustBeRegularFiles) {
    const std::string n = Product({Prime(14), Prime(15)});
    TSiqs probe(folder, flags, state);
    SaveEntry(probe, n, {{"count", "0"}, {"SIQS", n}, {"state", "suspended"}});
    ASSERT_EQ(::mkfifo(probe.IndexPath(0).c_str(), 0644), 0);
    std::ofstream(probe.DataPath(0)) << "";
    TSiqs siqs(folder, flags, state);
    siqs.Threads = 1;
    siqs.SiqsPrepare();
    state.FactorTarget = n;
    ASSERT_TRUE(siqs.readResumeState(n).has_value());
    state.ResumeSieve = true;
    state.SievedNumber = n;
    try {
        siqs.SiqsFactor(n);
        ADD_FAILURE() << "no error for a FIFO slot file";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("siqsidx0.bin: not a regular file"), std::string::npos)
            << e.what();
    }
}

// The divisors a finished sieve found stay in the saved entry until the factorization has
// recorded them: a run stopped meanwhile gets them back from a new process, without sieving.
TEST_F(SiqsRunTest, FoundFactorsAreKeptUntilRecorded) {
    const std::string p = Prime(14), q = Prime(15), r = Prime(16);
    const std::string n = Product({p, q, r});
    {
        TSiqs siqs(folder, flags, state);
        siqs.Threads = 1;
        siqs.SiqsPrepare();
        state.FactorTarget = n;
        state.FactorStartTime = NowInDays();
        FactorOnce(n, siqs);
        EXPECT_FALSE(fs::exists(siqs.IndexPath(siqs.SieveSlot)));
        // The process ends here, before the driver records anything.
    }
    TFactorizationState fresh;
    TSiqs again(folder, flags, fresh);
    again.SiqsPrepare();
    fresh.FactorTarget = n;
    const auto saved = again.readResumeState(n);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->SievedNumber, n);
    ASSERT_FALSE(saved->Found.empty());
    EXPECT_EQ(again.PendingFactors, saved->Found);
    EXPECT_TRUE(fresh.FactorTarget.empty()); // sieving a pending piece saves no state of its own
    Mpz whole, d;
    mpz_set_str(whole, n.c_str(), 10);
    for (const std::string& f : saved->Found) {
        mpz_set_str(d, f.c_str(), 10);
        EXPECT_TRUE(mpz_divisible_p(whole, d)) << f;
    }
    // Recording p leaves q*r: the entry keeps what divides it; recording all of it ends it.
    fresh.FactorList.push_back({p, 1});
    again.PendingFactors = {Product({q, r})};
    again.FactorsRecorded(Product({q, r}));
    const IniFile ini = IniFile::load(again.IniPath());
    EXPECT_EQ(ini.value("Factors_0", "SIQS").value_or(""), Product({q, r}));
    EXPECT_EQ(ini.value("Factors_0", "found").value_or(""), Product({q, r}));
    EXPECT_EQ(ini.value("Factors_0", "0").value_or(""), p + "::1");
    again.FactorsRecorded("1");
    EXPECT_FALSE(IniFile::load(again.IniPath()).value("Numbers", "0").has_value());
}

// Relation files sieved with other parameters are not replayed: they are kept and marked, and
// the run sieves afresh elsewhere.
TEST_F(SiqsRunTest, FilesOfAnotherSieveAreKeptNotResumed) {
    const std::string p = Prime(15), q = Prime(16);
    const std::string n = Product({p, q});
    int slot = -1;
    {
        TSiqs siqs(folder, flags, state);
        siqs.Threads = 1;
        siqs.SiqsPrepare();
        state.FactorTarget = n;
        state.FactorStartTime = NowInDays();
        siqs.OnStatus = [&] {
            if (siqs.SieveStatus.rfind("Relations found: ", 0) == 0) {
                flags.SuspendRequested = true;
                flags.AbortRequested = true;
            }
        };
        state.SievedNumber = n;
        EXPECT_EQ(siqs.SiqsFactor(n), "-2");
        ASSERT_TRUE(siqs.LastSuspendSaved());
        slot = siqs.SieveSlot;
    }
    flags.AbortRequested = false;
    flags.SuspendRequested = false;
    const std::string section = "Factors_" + std::to_string(slot);
    IniFile ini = IniFile::load(folder / "vedavozude.ini");
    ASSERT_TRUE(ini.value(section, "multiplier").has_value());
    ASSERT_TRUE(ini.value(section, "factorbase").has_value());
    ASSERT_TRUE(ini.value(section, "afactors").has_value());
    ini.setValue(section, "afactors", "11");
    ASSERT_TRUE(ini.save(folder / "vedavozude.ini"));

    TFactorizationState fresh;
    TSiqs again(folder, flags, fresh);
    again.Threads = 1;
    again.SiqsPrepare();
    ASSERT_TRUE(again.readResumeState(n).has_value());
    fresh.FactorTarget = n;
    fresh.ResumeSieve = true;
    fresh.SievedNumber = n;
    std::string lastStatus;
    again.OnStatus = [&] {
        if (again.SieveStatus.find("kept, not used") != std::string::npos)
            lastStatus = again.SieveStatus;
    };
    const std::string f = again.SiqsFactor(n);
    EXPECT_TRUE(f == p || f == q) << f;
    EXPECT_NE(again.SieveSlot, slot);
    EXPECT_EQ(again.LastRun.Replay.Records, 0u);
    EXPECT_NE(lastStatus.find("siqsidx" + std::to_string(slot) + ".bin"), std::string::npos)
        << lastStatus;
    EXPECT_TRUE(fs::exists(again.IndexPath(slot)));
    EXPECT_EQ(IniFile::load(folder / "vedavozude.ini").value(section, "state").value_or(""),
              "kept");
    again.FactorsRecorded("1");
    // A later lookup leaves the kept files alone and does not offer them.
    TSiqs third(folder, flags, fresh);
    third.SiqsPrepare();
    EXPECT_FALSE(third.readResumeState(n).has_value());
    EXPECT_TRUE(fs::exists(again.IndexPath(slot)));
}

} // namespace
} // namespace qz::siqs
