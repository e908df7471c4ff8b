// Next Probable Prime: the plain and safe searches, the question, grouping and Abort.
#include "NextPrime.h"
#include "EngineError.h"
#include "GmpTypes.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace qz {
namespace {

using test::RecordingHost;

// Holds everything one search needs, so each instance starts with an empty recorder, fresh stop
// flags and default settings. Tests change s before calling find and read host afterwards.
struct Search {
    RecordingHost host;
    StopFlags flags;
    CalcSettings s;
    std::optional<NextPrimeResult> find(const std::string& number, bool safe) {
        return FindNextPrime(number, safe, s, host, flags);
    }
};

TEST(FindNextPrime, PlainAndSafeSearches) {
    struct Case {
        const char* number;
        bool safe;
        int base;
        bool grouping;
        const char* expected;
    };
    // The result is strictly greater than the start: 11 gives 13. Starts below 2, negative ones
    // included, give 2. A safe prime p also needs (p - 1) / 2 prime, so the smallest is 5 = 2 * 2
    // + 1, and after 11 comes 23 = 2 * 11 + 1. Start and result are both in the chosen base: ff is
    // 255, and 107 in base 16 is 263 = 2 * 131 + 1.
    const Case cases[] = {
        {"10", false, 10, false, "11"},
        {"11", false, 10, false, "13"},
        {"0", false, 10, false, "2"},
        {"1", false, 10, false, "2"},
        {"-1000", false, 10, false, "2"},
        {"10", false, 16, false, "11"},
        {"1000000", false, 10, true, "1,000,003"},
        {"2147483629", false, 10, false, "2147483647"},
        {"2147483647", false, 10, false, "2147483659"},
        {"10", true, 10, false, "11"},
        {"11", true, 10, false, "23"},
        {"0", true, 10, false, "5"},
        {"-7", true, 10, false, "5"},
        {"1000000", true, 10, true, "1,000,667"},
        {"ff", true, 16, false, "107"},
    };
    for (const Case& c : cases) {
        Search run;
        run.s.NumberBase = c.base;
        run.s.DigitGrouping = c.grouping;
        const auto r = run.find(c.number, c.safe);
        // An empty optional means the search was refused, so this must hold before r is used.
        ASSERT_TRUE(r) << c.number;
        EXPECT_FALSE(r->aborted);
        EXPECT_EQ(r->text, c.expected) << c.number << (c.safe ? " safe" : "");
        EXPECT_TRUE(run.host.messages.empty());
        EXPECT_EQ(run.host.statuses.back(), "Ready...");
    }
}

// The first safe prime above a random start, found by GMP alone, one candidate at a time.
TEST(FindNextPrime, SafePrimesMatchAPlainSearch) {
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    // A fixed seed repeats the same six starts on each run, so a failure can be reproduced.
    gmp_randseed_ui(state, 99);
    for (int i = 0; i < 6; ++i) {
        Mpz start, p, q;
        mpz_urandomb(start, state, 48);
        mpz_set(p, start);
        // mpz_nextprime moves strictly upward through the primes, so the first p whose half q = (p
        // - 1) / 2 is also prime is the smallest safe prime above start. For an odd p the shift by
        // one bit halves p - 1 exactly.
        do {
            mpz_nextprime(p, p);
            mpz_sub_ui(q, p, 1);
            mpz_tdiv_q_2exp(q, q, 1);
        } while (!mpz_probab_prime_p(q, 40));
        // A 48-bit number has at most 10 digits in base 36, so 64 bytes leave ample room. GMP
        // writes bases up to 36 in lower case, and the texts are compared exactly, so the search
        // must do the same.
        char startText[64], expected[64];
        mpz_get_str(startText, 36, start);
        mpz_get_str(expected, 36, p);
        Search run;
        run.s.NumberBase = 36;
        const auto r = run.find(startText, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, expected) << startText;
    }
    gmp_randclear(state);
}

// Above 2^64 the plain search walks the candidates itself: it must land where GMP's next-prime
// does, from starts on either side of 2^64, even or odd, in the box's base.
TEST(FindNextPrime, PlainSearchMatchesGmpAboveTwoToThe64) {
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, 7);
    std::vector<Mpz> starts(10);
    mpz_ui_pow_ui(starts[0], 2, 64);
    mpz_sub_ui(starts[0], starts[0], 1);
    mpz_ui_pow_ui(starts[1], 2, 64);
    for (int i = 2; i < 10; ++i)
        mpz_urandomb(starts[i], state, 64 + 40 * i);
    for (Mpz& start : starts) {
        Mpz p;
        mpz_nextprime(p, start);
        char startText[600], expected[600];
        mpz_get_str(startText, 36, start);
        mpz_get_str(expected, 36, p);
        Search run;
        run.s.NumberBase = 36;
        const auto r = run.find(startText, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, expected) << startText;
    }
    gmp_randclear(state);
}

// A host whose pump presses Abort once the search has run for a while.
class AbortingHost : public RecordingHost {
public:
    // Keeps a reference, so the flags must outlive the host and be the same object that is passed
    // to the search.
    AbortingHost(StopFlags& flags, int atPump) : flags_(flags), atPump_(atPump) {}
    void pump() override {
        // The base call keeps the count in pumps, so it must run before the comparison. With >=
        // the request is repeated at each later pump.
        RecordingHost::pump();
        if (pumps >= atPump_) flags_.StopRequested.store(true);
    }

private:
    StopFlags& flags_;
    int atPump_;
};

TEST(FindNextPrime, RefusedOperandsAndTheLongNumberQuestion) {
    Search invalid;
    EXPECT_FALSE(invalid.find("1e", false));
    ASSERT_EQ(invalid.host.messages.size(), 1u);
    EXPECT_EQ(invalid.host.messages[0], "Invalid number");

    for (const char* floatingText : {"10.5", "7.0", "1@3"}) {
        Search floating;
        EXPECT_FALSE(floating.find(floatingText, true));
        EXPECT_EQ(floating.host.messages, std::vector<std::string>{"An integer is required"});
    }

    Search declined; // answers No
    EXPECT_FALSE(declined.find("1" + std::string(3000, '0'), false));
    ASSERT_EQ(declined.host.questions.size(), 1u);
    EXPECT_EQ(declined.host.questions[0], "Long calculation|This calculation may take a very "
                                          "long time. Do you want to proceed?");

    // 3000 characters go ahead without a question (in base 2, to keep the search short).
    Search quiet;
    quiet.s.NumberBase = 2;
    const auto r = quiet.find("1" + std::string(2999, '0'), false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(quiet.host.questions.empty());
    EXPECT_EQ(r->text.size(), 3000u);
}

TEST(FindNextPrime, AbortEndsTheSafeSearch) {
    StopFlags flags;
    flags.StopRequested.store(true); // left over from an earlier run: must not stop this one
    AbortingHost host(flags, 20);
    std::vector<bool> abortButton;
    const CalcSettings s;
    // Safe primes this large take far longer to find than the test waits.
    const std::string start = "1" + std::string(600, '0');
    const auto r = FindNextPrime(start, true, s, host, flags,
                                 [&](bool visible) { abortButton.push_back(visible); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->text, "Operation aborted");
    EXPECT_GE(host.pumps, 20);
    EXPECT_EQ(abortButton, (std::vector<bool>{true, false}));
    EXPECT_EQ(host.statuses.back(), "Ready...");
}

TEST(FindNextPrime, AbortEndsThePlainSearch) {
    StopFlags flags;
    AbortingHost host(flags, 20);
    std::vector<bool> abortButton;
    const CalcSettings s;
    // Minutes of candidates at this length, each test far shorter.
    const std::string start = "1" + std::string(2500, '0');
    const auto r = FindNextPrime(start, false, s, host, flags,
                                 [&](bool visible) { abortButton.push_back(visible); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->text, "Operation aborted");
    EXPECT_EQ(abortButton, (std::vector<bool>{true, false}));
}

TEST(TNextPrimeSafe, DestroyingARunningSearchStopsIt) {
    std::atomic<bool> stop{false};
    {
        TNextPrimeSafe worker("1" + std::string(600, '0'), 10, stop);
        worker.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(worker.SafePrimeDone());
    }
    EXPECT_TRUE(stop.load()); // and the destructor returned: the search saw it
}

TEST(TNextPrimeSafe, UnreadableStartIsInternalError6) {
    std::atomic<bool> stop{false};
    TNextPrimeSafe worker("zz", 10, stop);
    worker.Start();
    // Done must also become true when the thread fails, or this loop would not end. The error is
    // kept in the worker and thrown on the caller's thread when the result is asked for.
    while (!worker.SafePrimeDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        (void)worker.SafePrimeResult();
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "Internal Error #6");
    }
    // The direct call has no thread in between and throws at once.
    EXPECT_THROW(NextBpswPrime("zz", 10), EngineError);
}

} // namespace
} // namespace qz
