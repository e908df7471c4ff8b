// The saved entries of the sieve as a crash, a damaged value or an unwritable folder leaves
// them: a finished sieve of a piece of the number is found again, an absurd count of extra
// relations is bounded, relation files full of duplicates are sieved on, and a folder that
// cannot be written says so.
#include "../core/TempFolder.h"
#include "EngineError.h"
#include "IniFile.h"
#include "SIQSMain.h"
#include "WithoutWriteAccess.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qz::siqs {
namespace {

namespace fs = std::filesystem;

std::string NextPrime(const std::string& from) {
    Mpz z;
    mpz_set_str(z, from.c_str(), 10);
    mpz_nextprime(z, z);
    return IntToText(z, 10);
}

std::string Product(const std::vector<std::string>& factors) {
    Mpz n, f;
    mpz_set_ui(n, 1);
    for (const std::string& t : factors) {
        mpz_set_str(f, t.c_str(), 10);
        mpz_mul(n, n, f);
    }
    return IntToText(n, 10);
}

std::string Base36(const std::string& decimal) {
    Mpz v;
    mpz_set_str(v, decimal.c_str(), 10);
    return IntToText(v, 36);
}

// The sieve's "Relations found: N (...)" line read back: N, or -1 for another line.
long RelationsIn(const std::string& status) {
    if (status.rfind("Relations found: ", 0) != 0) return -1;
    return std::strtol(status.c_str() + 17, nullptr, 10);
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SavedEntryTest : public ::testing::Test {
protected:
    // Slot 0's entry for `n`, with `entries` in its section, and (empty) relation files.
    void SaveEntry(const std::string& n,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
        IniFile ini;
        ini.setValue("Numbers", "0", Base36(n));
        for (const auto& [k, v] : entries)
            ini.setValue("Factors_0", k, v);
        ASSERT_TRUE(ini.save(folder.path() / "vedavozude.ini"));
        std::ofstream(folder.path() / "siqsidx0.bin");
        std::ofstream(folder.path() / "siqsdata0.bin");
    }

    test::TempFolder folder;
    StopFlags flags;
    TFactorizationState state;
};

// A sieve of a piece of the number (a root of a square, a factor split off before) that has
// found its divisors, and a process that ends before they are recorded: the entry it leaves is
// found by the next run, with the rest of the number, and nothing is sieved again.
TEST_F(SavedEntryTest, AFinishedSieveOfAPieceIsFoundAgain) {
    const std::string p = NextPrime("100000000000037"), q = NextPrime("300000000000011");
    const std::string c = Product({p, q}), r = NextPrime("50000000000000000021");
    struct Case {
        const char* what;
        std::vector<TFactorEntry> before; // recorded before the sieve
        std::string rest;                 // what the number holds besides them and c
    };
    const Case cases[] = {
        {"the root of a square", {}, c},
        {"a piece beside a prime and a factor found before", {{"7", 1}}, r},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> parts{c, k.rest};
        for (const TFactorEntry& e : k.before)
            parts.push_back(e.Text);
        const std::string n = Product(parts);
        {
            TFactorizationState run;
            TSiqs siqs(folder.path(), flags, run);
            siqs.Threads = 1;
            siqs.SiqsPrepare();
            run.FactorTarget = n;
            run.FactorList = k.before;
            run.FactorStartTime = NowInDays();
            run.SievedNumber = c;
            const std::string f = siqs.SiqsFactor(c);
            ASSERT_TRUE(f == p || f == q) << f;
            // The process ends here.
        }
        TFactorizationState fresh;
        TSiqs again(folder.path(), flags, fresh);
        again.SiqsPrepare();
        fresh.FactorTarget = n;
        const auto saved = again.readResumeState(n);
        ASSERT_TRUE(saved.has_value()) << IniFile::load(again.IniPath()).text();
        EXPECT_EQ(saved->SievedNumber, c);
        EXPECT_EQ(saved->Rest, k.rest);
        EXPECT_FALSE(saved->Found.empty());
        EXPECT_EQ(again.PendingFactors, saved->Found);
        EXPECT_EQ(saved->Factors.size(), k.before.size());
        again.FactorsRecorded("1");
        EXPECT_FALSE(IniFile::load(again.IniPath()).hasSection("Factors_0"));
    }
}

// A damaged or hand-edited entry is no state to resume, but its relation files (and the
// divisors a finished sieve found) are work: they stay, marked as kept, and no later lookup
// takes them up or cleans them away, nor does a new run take the slot.
TEST_F(SavedEntryTest, DamagedEntriesAreKeptNotDeleted) {
    const std::string n = "1000000016000000063"; // 1000000007 * 1000000009
    const std::vector<std::vector<std::pair<std::string, std::string>>> damaged = {
        {{"count", "5"}, {"0", "3::1"}, {"SIQS", n}},
        {{"count", "x"}, {"SIQS", n}},
        {{"count", "0"}, {"SIQS", "12"}},
        {{"count", "0"}, {"SIQS", "1000000009"}}, // the rest of the number is missing
        {{"count", "0"}, {"SIQS", n}, {"state", "found"}, {"found", "1000000007,12"}},
    };
    for (const auto& entries : damaged) {
        SCOPED_TRACE(entries.front().second + " " + entries.back().second);
        SaveEntry(n, entries);
        std::ofstream(folder.path() / "siqsidx0.bin") << "some records";
        for (int lookup = 0; lookup < 2; ++lookup) {
            TSiqs siqs(folder.path(), flags, state);
            siqs.SiqsPrepare();
            EXPECT_NE(siqs.SieveSlot, 0);
            EXPECT_FALSE(siqs.readResumeState(n).has_value());
            siqs.CleanOrphanSlots();
        }
        EXPECT_EQ(ReadAll(folder.path() / "siqsidx0.bin"), "some records");
        const IniFile ini = IniFile::load(folder.path() / "vedavozude.ini");
        EXPECT_TRUE(ini.value("Numbers", "0").has_value());
        EXPECT_EQ(ini.value("Factors_0", "state").value_or(""), "kept");
    }
}

// extra= comes from disk: a billion more relations is a damaged value, and the run sieves at
// most a bounded number past its target.
TEST_F(SavedEntryTest, AnAbsurdCountOfExtraRelationsIsBounded) {
    const std::string p = NextPrime("1000000000000061"), q = NextPrime("3000000000000000077");
    const std::string n = Product({p, q});
    SaveEntry(n, {{"count", "0"}, {"SIQS", n}, {"state", "suspended"}, {"extra", "999999999"}});
    TSiqs siqs(folder.path(), flags, state);
    siqs.Threads = 1;
    siqs.SiqsPrepare();
    state.FactorTarget = n;
    ASSERT_TRUE(siqs.readResumeState(n).has_value());
    state.ResumeSieve = true;
    state.SievedNumber = n;
    long most = 0;
    siqs.OnStatus = [&] {
        most = std::max(most, RelationsIn(siqs.SieveStatus));
        // Four times the usual target is past any bound; an unbounded run would go on for hours.
        if (most > 4 * long(siqs.LastRun.FactorBaseSize + 96)) flags.AbortRequested = true;
    };
    const std::string f = siqs.SiqsFactor(n);
    EXPECT_TRUE(f == p || f == q) << f << " after " << most << " relations";
}

// Relation files that hold every relation twice (a faulty sieving rank's work, say) count twice
// as much as they give: the matrix has too few columns, and the run says so and sieves on.
TEST_F(SavedEntryTest, DuplicatedRelationsAreSievedOnNotCalledCorrupted) {
    const std::string p = NextPrime("1000000000000000003"),
                      q = NextPrime("300000000000000000000041");
    const std::string n = Product({p, q});
    {
        TSiqs siqs(folder.path(), flags, state);
        siqs.Threads = 1;
        siqs.SiqsPrepare();
        state.FactorTarget = n;
        state.FactorStartTime = NowInDays();
        state.SievedNumber = n;
        siqs.OnStatus = [&] {
            if (RelationsIn(siqs.SieveStatus) > 0) {
                flags.SuspendRequested = true;
                flags.AbortRequested = true;
            }
        };
        ASSERT_EQ(siqs.SiqsFactor(n), "-2");
        ASSERT_TRUE(siqs.LastSuspendSaved());
        ASSERT_EQ(siqs.SieveSlot, 0);
    }
    flags.AbortRequested = false;
    flags.SuspendRequested = false;
    // The first fifth of the records (the sieve may have reached its target before it was
    // told to stop), then each of them again and again, pointing at further copies of their
    // data.
    const fs::path ini = folder.path() / "vedavozude.ini";
    const fs::path idx = folder.path() / "siqsidx0.bin", dat = folder.path() / "siqsdata0.bin";
    const std::string entry = ReadAll(ini);
    std::string index = ReadAll(idx), data = ReadAll(dat);
    ASSERT_EQ(index.size() % 13, 0u);
    index.resize(index.size() / 13 / 5 * 13);
    const std::size_t records = index.size() / 13;
    ASSERT_GT(records, 0u);
    std::uint32_t end = 0;
    std::memcpy(&end, index.data() + (records - 1) * 13 + 5, 4);
    data.resize(end + 4);
    for (const int copies : {2, 4}) {
        SCOPED_TRACE(std::to_string(copies) + " copies");
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << entry;
        std::ofstream indexOut(idx, std::ios::binary | std::ios::trunc);
        std::ofstream dataOut(dat, std::ios::binary | std::ios::trunc);
        for (int k = 0; k < copies; ++k) {
            const auto shift = static_cast<std::uint32_t>(k * data.size());
            std::string copy = index;
            for (std::size_t at = 0; at < copy.size(); at += 13) {
                for (std::size_t f = 1; f < 13; f += 4) {
                    if (f == 9 && copy[at] != 2) continue; // an A record has no such offset
                    std::uint32_t v = 0;
                    std::memcpy(&v, copy.data() + at + f, 4);
                    v += shift;
                    std::memcpy(copy.data() + at + f, &v, 4);
                }
            }
            indexOut << copy;
            dataOut << data;
        }
        indexOut.close();
        dataOut.close();

        TFactorizationState fresh;
        TSiqs again(folder.path(), flags, fresh);
        again.Threads = 1;
        again.SiqsPrepare();
        ASSERT_TRUE(again.readResumeState(n).has_value());
        fresh.FactorTarget = n;
        fresh.ResumeSieve = true;
        fresh.SievedNumber = n;
        bool toldTooFew = false;
        again.OnStatus = [&] {
            toldTooFew |= again.SieveStatus.find("too few relations") != std::string::npos;
        };
        std::string f;
        try {
            f = again.SiqsFactor(n);
        } catch (const EngineError& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(f == p || f == q) << f;
        EXPECT_TRUE(toldTooFew);
    }
}

// The window runs under the user's locale, the command line under C's, and both read the same
// entries: the elapsed time reads back whichever wrote it, also from an entry written with a
// decimal comma.
TEST_F(SavedEntryTest, TheElapsedTimeReadsBackUnderAnyLocale) {
    const fs::path locales = folder.path() / "locales";
    const std::string make =
        "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    fs::create_directories(locales);
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no localedef";
    ::setenv("LOCPATH", locales.c_str(), 1);
    struct Restore {
        ~Restore() {
            std::setlocale(LC_NUMERIC, "C");
            ::unsetenv("LOCPATH");
        }
    } restore;
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
    std::setlocale(LC_NUMERIC, "C");

    const std::string n = "1000000016000000063";
    const fs::path data = folder.path() / "data";
    for (const auto& [writer, reader] : {std::pair{"de_DE.UTF-8", "C"}, {"C", "de_DE.UTF-8"}}) {
        SCOPED_TRACE(std::string(writer) + " then " + reader);
        {
            std::setlocale(LC_NUMERIC, writer);
            TFactorizationState run;
            TSiqs siqs(data, flags, run);
            siqs.SiqsPrepare();
            run.FactorTarget = n;
            run.FactorStartTime = NowInDays() - 1.5;
            ASSERT_TRUE(siqs.SaveEcmState(n, "20:0"));
        }
        std::setlocale(LC_NUMERIC, reader);
        TFactorizationState fresh;
        TSiqs again(data, flags, fresh);
        again.SiqsPrepare();
        const auto saved = again.readResumeState(n);
        ASSERT_TRUE(saved.has_value());
        EXPECT_NEAR(saved->ElapsedDays, 1.5, 0.01);
        again.EcmStateDone();
    }
    std::setlocale(LC_NUMERIC, "C");
    SaveEntry(n, {{"count", "0"}, {"SIQS", n}, {"state", "suspended"}, {"time", "2,25"}});
    TSiqs siqs(folder.path(), flags, state);
    siqs.SiqsPrepare();
    const auto saved = siqs.readResumeState(n);
    ASSERT_TRUE(saved.has_value());
    EXPECT_DOUBLE_EQ(saved->ElapsedDays, 2.25);
}

// A data folder that cannot be written: the error names the cause, not "all slots in use", and
// a state saved there is still found (and what keeps it from going on is told when it tries).
TEST_F(SavedEntryTest, AnUnwritableFolderIsReportedAsSuch) {
    const std::string n = "1000000016000000063"; // 1000000007 * 1000000009
    SaveEntry(n, {{"count", "0"}, {"SIQS", n}, {"state", "suspended"}});
    // The lock files a run there made while it could write.
    std::ofstream(folder.path() / "vedavozude.lck");
    std::ofstream(folder.path() / "siqslock0.lck");
    const std::string failure = test::WithoutWriteAccess(folder.path(), [&]() -> std::string {
        StopFlags f;
        TFactorizationState s;
        TSiqs siqs(folder.path(), f, s);
        try {
            siqs.SiqsPrepare();
            return "no error from SiqsPrepare";
        } catch (const EngineError& e) {
            const std::string what = e.what();
            if (what.find("in use") != std::string::npos ||
                what.find("Permission denied") == std::string::npos)
                return "SiqsPrepare: " + what;
        }
        return siqs.readResumeState(n) ? "" : "the saved state is not found";
    });
    if (failure.rfind("skip:", 0) == 0) GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace qz::siqs
