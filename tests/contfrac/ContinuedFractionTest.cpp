// The Continued Fractions action end to end: box texts, messages, limits, the output file.
#include "ContinuedFraction.h"
#include "CFTestSupport.h"
#include "EngineError.h"

#include <gtest/gtest.h>

namespace qz::test {
namespace {

struct Case {
    const char* P;
    const char* D;
    const char* Q;
    std::string text; // the whole file
    const char* count;
    const char* period;
    long maxTerms = DefaultConvergents;
    bool showFinal = false;
    int base = 10;
    std::vector<std::string> messages = {};
};

class ContinuedFractionAction : public TempFolderTest {
protected:
    CFResult run(const CFInputs& in, int base = 10, const CFProgress& progress = {}) {
        CalcSettings s;
        s.NumberBase = base;
        return ExpandContinuedFraction(in, s, host, flags, store, progress);
    }
    static CFInputs inputs(const char* P, const char* D, const char* Q) {
        CFInputs in;
        in.numerator = P;
        in.square = D;
        in.denominator = Q;
        return in;
    }

    RecordingHost host;
    StopFlags flags;
    CFTempFile store;
};

TEST_F(ContinuedFractionAction, KnownExpansions) {
    const std::string convergentTail = "\r\n\r\nNUMERATOR: 3\r\nDENOMINATOR: 2";
    const long M = DefaultConvergents;
    // clang-format off
    const Case cases[] = {
        {"0", "2", "1",      "1+ [//2//]",                "2", "1"},
        {"0", "7", "1",      "2+ [//1, 1, 1, 4//]",       "5", "4"},
        {"0", "19", "1",     "4+ [//2, 1, 3, 1, 2, 8//]", "7", "6"},
        {"1", "5", "2",      "1+ [//1//]",                "2", "1"},
        {"-12", "2", "3",    "-4+ [2, //8, 4//]",         "4", "2"},
        {"0", "2", "-1",     "-2+ [1, 1, //2//]",         "4", "1"},
        {"1", "2", "3",      "0+ [1, //4, 8//]",          "4", "2"},
        {"415", "0", "93",   "4+ [2, 6, 7]",              "4", "0"},
        {"-415", "0", "93",  "-5+ [1, 1, 6, 7]",          "5", "0"},
        {"415", "0", "-93",  "-5+ [1, 1, 6, 7]",          "5", "0"},
        {"7", "0", "1",      "7",                         "1", "0"},
        {"1", "9", "2",      "2",                         "1", "0"},
        {"-1", "9", "-2",    "-1",                        "1", "0"},
        {"0", "2", "1",      "1+ [//2, ...//]",           "2", "1 (...)", 2},
        // The limit is tested after a term, so even 1 lets a1 through.
        {"0", "7", "1",      "2+ [//1, ...//]",           "2", "1 (...)", 1},
        {"0", "2", "1",      "1+ [//2//]" + convergentTail, "2", "1", M, true},
        {"415", "0", "93",   "4+ [2, 6, 7]\r\n\r\nNUMERATOR: 415\r\nDENOMINATOR: 93", "4", "0", M, true},
        // Operand text as the boxes take it: grouping, a plus sign, blanks around.
        {" +1,000 ", "0", "3", "333+ [3]",                "2", "0"},
        // Other bases write every number in that base.
        {"0", "1f", "1",     "5+ [//1, 1, 3, 5, 3, 1, 1, a//]", "9", "8", M, false, 16},
        {"0", "111", "1",    "10+ [//1, 1, 1, 100//]",    "5", "4", M, false, 2},
        {"19F", "0", "5D",   "4+ [2, 6, 7]\r\n\r\nNUMERATOR: 19f\r\nDENOMINATOR: 5d", "4", "0", M, true, 16},
        // Refused operands: the file still gets the convergent lines, with zeros.
        {"0", "-1", "1",     "\r\n\r\nNUMERATOR: 0\r\nDENOMINATOR: 0", "0", "0", M, true, 10, {MsgNotRealNumber}},
        {"1", "2", "0",      "", "0", "0", M, false, 10, {"Invalid denominator"}},
        {"1", "0", "0",      "", "0", "0", M, false, 10, {"Invalid denominator"}},
        {"1.5", "2", "1",    "", "0", "0", M, false, 10, {"Invalid value"}},
        {"1", "2@1", "1",    "", "0", "0", M, false, 10, {"Invalid value"}},
        {"1", "2", "x",      "", "0", "0", M, false, 10, {"Invalid number", "Invalid value"}},
        // D is refused before Q would be: only the first problem is reported.
        {"1", "-4", "0",     "", "0", "0", M, false, 10, {MsgNotRealNumber}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.P) + " " + c.D + " " + c.Q + " base " + std::to_string(c.base));
        host.messages.clear();
        CFInputs in = inputs(c.P, c.D, c.Q);
        in.maxTerms = c.maxTerms;
        in.showFinal = c.showFinal;
        const CFResult r = run(in, c.base);
        EXPECT_EQ(readWholeFile(store.path()), c.text);
        EXPECT_EQ(r.display, c.text);
        EXPECT_EQ(r.convergentCount, c.count);
        EXPECT_EQ(r.periodCount, c.period);
        EXPECT_EQ(host.messages, c.messages);
        EXPECT_EQ(r.endedWithMessage, !c.messages.empty());
    }
}

TEST_F(ContinuedFractionAction, EmptyBoxesTakeTheirDefaults) {
    const CFResult r = run(inputs("", "", ""));
    EXPECT_EQ(r.numerator, "0");
    EXPECT_EQ(r.square, "0");
    EXPECT_EQ(r.denominator, "1");
    EXPECT_EQ(r.display, "0");
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.statuses.front(), "Working...");
    EXPECT_EQ(host.statuses.back(), "Ready...");
}

TEST_F(ContinuedFractionAction, StopEndsTheExpansionAfterTheCurrentTerm) {
    // The first progress call comes at 1000 terms; pressing Stop there ends the run at once.
    CFProgress progress;
    std::vector<std::string> shown;
    progress.showCount = [&](const std::string& count) {
        shown.push_back(count);
        flags.StopRequested = true;
    };
    flags.StopRequested = true; // a press left over from before must not stop the next run
    CFResult r = run(inputs("0", "100000007", "1"), 10, progress);
    EXPECT_EQ(shown, std::vector<std::string>{"1000"});
    EXPECT_EQ(r.convergentCount, "1000");
    EXPECT_EQ(r.periodCount, "999 (...)");
    EXPECT_TRUE(r.display.ends_with(", ...//]"));

    // A fraction stops too: consecutive Fibonacci numbers give a long run of ones.
    mpz_class f1, f2;
    mpz_fib2_ui(f2.get_mpz_t(), f1.get_mpz_t(), 5000);
    shown.clear();
    r = run(inputs(f2.get_str().c_str(), "0", f1.get_str().c_str()), 10, progress);
    EXPECT_EQ(r.convergentCount, "1000");
    EXPECT_EQ(r.periodCount, "0 (...)");
    EXPECT_TRUE(r.display.ends_with(", 1, ...]"));
}

TEST_F(ContinuedFractionAction, SizeLimitStopsLongTermsBeforeTheTermLimit) {
    // (P + sqrt(2)) / Q with P / Q = [0; 10^100, 10^100, ...] (120 of them): about the first
    // half of the terms are those of P / Q, 101 digits each, far over the text budget of 5
    // characters per term.
    mpz_class P = 0, Q = 1, big;
    mpz_ui_pow_ui(big.get_mpz_t(), 10, 100);
    for (int i = 0; i < 120; ++i) { // x := 1 / (big + x)
        const mpz_class num = Q;
        Q = big * Q + P;
        P = num;
    }
    CFInputs in = inputs(P.get_str().c_str(), "2", Q.get_str().c_str());
    in.maxTerms = 100;
    const CFResult r = run(in);
    EXPECT_TRUE(r.truncated);
    EXPECT_LT(r.terms, 100u);
    EXPECT_GT(r.fileBytes, 5u * 100 + 4076);
    EXPECT_EQ(r.periodCount, "-1 (...)"); // stopped before the period began
    EXPECT_TRUE(r.display.ends_with(big.get_str() + ", ...//]"));
    EXPECT_EQ(r.display.find("//"), r.display.size() - 3);
}

TEST_F(ContinuedFractionAction, LongTextIsCutForTheBoxButWholeInTheFile) {
    CFProgress progress;
    progress.displayLimit = 100;
    CFInputs in = inputs("0", "100000007", "1");
    in.maxTerms = 5000;
    in.showFinal = true;
    const CFResult r = run(in, 10, progress);
    const std::string file = readWholeFile(store.path());
    EXPECT_EQ(file.size(), r.fileBytes);
    EXPECT_NE(file.find("\r\nDENOMINATOR: "), std::string::npos);
    EXPECT_TRUE(r.displayCut);
    const std::size_t shownPart = r.display.find(", ...\r\n");
    ASSERT_NE(shownPart, std::string::npos);
    EXPECT_LE(shownPart, 100u);
    EXPECT_EQ(file.compare(0, shownPart + 2, r.display, 0, shownPart + 2), 0); // up to ", "
    EXPECT_NE(r.display.find("Save"), std::string::npos);
}

TEST_F(ContinuedFractionAction, EachRunReplacesTheOutputFile) {
    run(inputs("0", "2", "1"));
    const std::filesystem::path first = store.path();
    EXPECT_EQ(first.parent_path(), dir_);
    EXPECT_TRUE(first.filename().string().starts_with("HLF"));

    run(inputs("0", "7", "1"));
    EXPECT_NE(store.path(), first);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ(filesInFolder().size(), 1u);

    // A run that fails inside the engine leaves no file behind. ":" passes the operand check
    // of base 36 but is no digit.
    try {
        run(inputs("1:", "2", "1"), 36);
        ADD_FAILURE() << "no EngineError";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "Internal Error #27");
    }
    EXPECT_TRUE(store.empty());
    EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ContinuedFractionAction, OwnerDeletesItsFileWhenDestroyed) {
    std::filesystem::path kept;
    {
        CFTempFile own;
        CalcSettings s;
        ExpandContinuedFraction(inputs("0", "2", "1"), s, host, flags, own);
        kept = own.path();
        EXPECT_TRUE(std::filesystem::exists(kept));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(ContinuedFractionAction, SaveCopiesIntoMissingFoldersAndOverwrites) {
    const std::filesystem::path target = dir_ / "new" / "folder" / "cf.txt";
    EXPECT_FALSE(SaveCFFile(store, target)); // nothing expanded yet
    EXPECT_FALSE(std::filesystem::exists(target.parent_path()));

    CFInputs in = inputs("0", "19", "1");
    in.showFinal = true;
    run(in);
    ASSERT_TRUE(SaveCFFile(store, target));
    EXPECT_EQ(readWholeFile(target), readWholeFile(store.path()));

    run(inputs("0", "2", "1"));
    ASSERT_TRUE(SaveCFFile(store, target));
    EXPECT_EQ(readWholeFile(target), "1+ [//2//]");
    EXPECT_FALSE(SaveCFFile(store, dir_)); // a folder is no file to write
}

} // namespace
} // namespace qz::test
