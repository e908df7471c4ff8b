// The primality prover: known primes proven with certificates that PARI's verifier accepts once
// read back from a file, composites that pass strong tests to many bases never proven, tampered
// certificates refused, Abort that ends a long proof and its worker, the stack's ceiling, and a
// PARI session that leaves the process's GMP and signals as they were.
#include "CalcState.h"
#include "PariProver.h"
#include "PrimalityProof.h"
#include "PrimalityTest.h"
#include "PrimeCertificate.h"
#include "RecordingHost.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qz {
namespace {

// Tests the prover at three levels: PrimalityProver directly, TestPrimality with a proof request,
// and a PariSession inside the test's own process. Small GMP helpers build the numbers and pass
// them on as decimal strings. The usual path is Prove, which gives a verdict and a certificate
// text; the text is then written to a file or altered and handed to CheckCertificate, whose Valid,
// Reason and Number are compared. Stop flags are shared with the caller, which is how a progress
// callback can end a proof from within.
std::string decimalOf(mpz_srcptr z) {
    // mpz_sizeinbase counts digits only; the two extra bytes hold a possible minus sign and the
    // terminating zero.
    std::vector<char> s(mpz_sizeinbase(z, 10) + 2);
    mpz_get_str(s.data(), 10, z);
    return s.data();
}

// 2^e - 1 and 10^k + c in decimal.
std::string mersenne(unsigned long e) {
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 2, e);
    mpz_sub_ui(z, z, 1);
    std::string s = decimalOf(z);
    mpz_clear(z);
    return s;
}
// For example, k = 20 and c = 39 give a 21-digit number, already above 2^64.
std::string tenPowerPlus(unsigned long k, unsigned long c) {
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 10, k);
    mpz_add_ui(z, z, c);
    std::string s = decimalOf(z);
    mpz_clear(z);
    return s;
}

// The product is written over x, which GMP allows for an operand.
std::string product(const std::string& a, const std::string& b) {
    mpz_t x, y;
    mpz_init_set_str(x, a.c_str(), 10);
    mpz_init_set_str(y, b.c_str(), 10);
    mpz_mul(x, x, y);
    std::string s = decimalOf(x);
    mpz_clear(x);
    mpz_clear(y);
    return s;
}
bool belowTwoTo64(const std::string& n) {
    mpz_t z;
    mpz_init_set_str(z, n.c_str(), 10);
    // In base 2 the size is exact, so at most 64 bits means below 2^64; 2^64 itself has 65.
    const bool below = mpz_sizeinbase(z, 2) <= 64;
    mpz_clear(z);
    return below;
}

// Owns a fresh folder for the length of a test. The destructor removes it with its contents, also
// when a failed ASSERT leaves the test early.
class TempFolder {
public:
    TempFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "qzproof-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the writable buffer of t and not a
        // constant string.
        path_ = mkdtemp(t.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
// which CheckCertificate refuses.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The list covers both sides of 2^64: 2, 97 and 2^61 - 1 must report no steps, while 10^20 + 39
// and the larger ones must report at least one.
TEST(PrimalityProof, KnownPrimesAreProvenAndTheirWrittenCertificatesHold) {
    const std::vector<std::string> primes = {"2",
                                             "97",
                                             mersenne(61),
                                             tenPowerPlus(20, 39),
                                             mersenne(89),
                                             tenPowerPlus(30, 57),
                                             mersenne(127),
                                             tenPowerPlus(50, 151),
                                             tenPowerPlus(100, 267),
                                             mersenne(521)};
    TempFolder folder;
    PrimalityProver prover;
    const StopFlags flags;
    for (const std::string& n : primes) {
        SCOPED_TRACE(n);
        const ProofResult r = prover.Prove(n, flags);
        ASSERT_EQ(r.verdict, ProofVerdict::Proven) << r.reason;
        // Below 2^64 Baillie-PSW is the proof; above it the certificate has a chain of steps.
        EXPECT_EQ(r.steps > 0, !belowTwoTo64(n));
        // The name is the same in each round, so writing must replace the previous certificate; a
        // leftover would show as a wrong Number.
        const std::filesystem::path file = folder.path() / "cert.txt";
        std::string error;
        ASSERT_TRUE(WriteCertificateFile(file, r.certificate, error)) << error;
        const PrimalityProver::Check c = prover.CheckCertificate(readFile(file), flags);
        EXPECT_TRUE(c.Valid) << c.Reason;
        EXPECT_EQ(c.Number, n);
    }
}

TEST(PrimalityProof, CompositesThatPassStrongTestsAreNeverProven) {
    // Strong pseudoprimes to every prime base up to 7, 23, 37 and 41, a Carmichael number, and
    // a product of two large primes; two of them above 2^64, where PARI decides.
    const std::vector<std::string> composites = {
        "561",
        "3215031751",
        "3825123056546413051",
        "318665857834031151167461",
        "3317044064679887385961981",
        product(tenPowerPlus(20, 39), tenPowerPlus(30, 57))};
    PrimalityProver prover;
    const StopFlags flags;
    CalcSettings s;
    for (const std::string& n : composites) {
        SCOPED_TRACE(n);
        const ProofResult r = prover.Prove(n, flags);
        // Composite is asked for, not merely something other than Proven: a Failed or Stopped
        // verdict would not do.
        EXPECT_EQ(r.verdict, ProofVerdict::Composite) << r.reason;
        EXPECT_TRUE(r.certificate.empty());
        // On the tab both methods call them composite, so the proof never starts.
        for (const PrimalityMethod method :
             {PrimalityMethod::BailliePSW, PrimalityMethod::MillerRabin}) {
            test::RecordingHost host;
            // A new request for each method, so that attempted cannot be left over from an earlier
            // call.
            ProofRequest request;
            request.flags = &flags;
            const auto text = TestPrimality(n, method, 25, s, host, &request);
            ASSERT_TRUE(text);
            EXPECT_NE(text->find("Value is Composite"), std::string::npos) << *text;
            EXPECT_EQ(text->find("Proven"), std::string::npos) << *text;
            EXPECT_FALSE(request.attempted);
        }
    }
}

TEST(PrimalityProof, TheTabProvesAPrimeVerdictInTheNumberBase) {
    CalcSettings s;
    // The base applies to the text typed in. The certificate stays decimal, which is why its
    // Number is later compared with mersenne(127).
    s.NumberBase = 16;
    test::RecordingHost host;
    const StopFlags flags;
    ProofRequest request;
    request.flags = &flags;
    int aborts = 0;
    // Showing adds 1 and hiding subtracts 1, so a final 0 means the calls were balanced.
    request.showAbortButton = [&](bool show) { aborts += show ? 1 : -1; };
    // 2^127 - 1 in base 16.
    const auto text = TestPrimality("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", PrimalityMethod::BailliePSW,
                                    3, s, host, &request);
    ASSERT_TRUE(text);
    // rfind from position 0 can match only at the very start, which makes this a prefix test; what
    // follows "Certificate of " is left open.
    EXPECT_EQ(text->rfind("***Baillie-PSW Primality Test***\n\nValue is Prime\n\n"
                          "***Primality Proof (ECPP)***\n\nValue is a Proven Prime\n"
                          "Certificate of ",
                          0),
              0u)
        << *text;
    EXPECT_TRUE(request.attempted);
    EXPECT_EQ(aborts, 0); // shown, then hidden again
    PrimalityProver checker;
    const PrimalityProver::Check c = checker.CheckCertificate(request.result.certificate, flags);
    EXPECT_TRUE(c.Valid) << c.Reason;
    EXPECT_EQ(c.Number, mersenne(127));

    s.NumberBase = 10;
    // This request has neither flags nor an abort callback, so the call must also work without
    // them.
    ProofRequest small;
    const auto text97 = TestPrimality("97", PrimalityMethod::MillerRabin, 3, s, host, &small);
    ASSERT_TRUE(text97);
    EXPECT_EQ(*text97, "***Trial Divisions Method***\n\nValue is Prime\n\n"
                       "***Primality Proof (ECPP)***\n\nValue is a Proven Prime\n"
                       "Below 2^64, Baillie-PSW is a proof");
    EXPECT_EQ(small.result.certificate, SmallPrimeCertificate("97"));
}

TEST(PrimalityProof, TamperedOrMalformedCertificatesAreRefused) {
    PrimalityProver prover;
    const StopFlags flags;
    const ProofResult r = prover.Prove(tenPowerPlus(50, 151), flags);
    ASSERT_EQ(r.verdict, ProofVerdict::Proven);
    const std::string good = r.certificate;
    // The untouched certificate has to pass first; otherwise the refusals below would say nothing
    // about the changes.
    ASSERT_TRUE(prover.CheckCertificate(good, flags).Valid);

    // Each change: what it does to the text, and a word the reason must have.
    auto replaceLine = [&](const std::string& prefix, const std::string& with, int which = 1) {
        std::istringstream in(good);
        std::string line, out;
        int seen = 0;
        while (std::getline(in, line)) {
            // seen goes up only on lines with the prefix. With " N = " and which = 2, the first
            // match is left alone and the second replaced. An empty replacement leaves a blank
            // line.
            if (line.rfind(prefix, 0) == 0 && ++seen == which) line = with;
            out += line + "\n";
        }
        return out;
    };
    std::string pointMoved = good;
    {
        // "P = [" has 5 characters, so this is the first character of the point's first
        // coordinate. Swapping it for 1 or 2 always changes the value but keeps its length.
        const auto at = pointMoved.find("P = [") + 5;
        pointMoved[at] = pointMoved[at] == '1' ? '2' : '1';
    }
    struct Case {
        std::string text, reason;
    };
    // Each case expects its own wording, so a refusal for some other reason fails the test. The
    // last number is 2^64 + 13, just too large for the short form of certificate.
    const std::vector<Case> cases = {
        {"", "empty"},
        {"hello\n", "not a primality certificate"},
        {pointMoved, "curve"},
        {replaceLine(" t = ", " t = 5"), "m is not"},
        {replaceLine("q = ", "q = 7"), "q is not"},
        {replaceLine(" N = ", " N = 1000003", 2), "q of the step before"},
        {replaceLine("D = ", ""), "missing"},
        {"18446744073709551629 is prime.\nIndeed, ispseudoprime(18446744073709551629) = 1 and "
         "18446744073709551629 < 2^64.\n",
         "not below 2^64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const PrimalityProver::Check check = prover.CheckCertificate(c.text, flags);
        EXPECT_FALSE(check.Valid);
        EXPECT_NE(check.Reason.find(c.reason), std::string::npos) << check.Reason;
    }
    // Well formed, but not true: only the library's verifier can tell.
    const PrimalityProver::Check lie = prover.CheckCertificate(
        "91 is prime.\nIndeed, ispseudoprime(91) = 1 and 91 < 2^64.\n", flags);
    // 91 = 7 * 13 is below 2^64, so the short form fits and only the primality claim is false.
    // ParseCertificate accepts the same text because it judges the form alone.
    EXPECT_FALSE(lie.Valid);
    std::string error;
    EXPECT_TRUE(
        ParseCertificate("91 is prime.\nIndeed, ispseudoprime(91) = 1 and 91 < 2^64.\n", error))
        << error;
}

TEST(PrimalityProof, AbortEndsALongProofAndItsWorker) {
    PrimalityProver prover;
    // Not const here: the progress callback sets AbortRequested while Prove is still running with
    // these flags.
    StopFlags flags;
    pid_t worker = 0;
    long stepSeen = 0;
    const ProofResult r =
        prover.Prove(tenPowerPlus(299, 669), flags, {}, [&](const ProofProgress& p) {
            // Once the proof is visibly under way, the user presses Abort.
            if (p.Step >= 2 && !flags.AbortRequested) {
                stepSeen = p.Step;
                // The pid must be taken now, as WorkerPid() is back to 0 once the proof has
                // stopped.
                worker = prover.WorkerPid();
                flags.AbortRequested = true;
            }
        });
    EXPECT_EQ(r.verdict, ProofVerdict::Stopped);
    EXPECT_GE(stepSeen, 2);
    // kill with pid 0 would address the test's own process group and succeed, so the lookup below
    // needs a real pid.
    ASSERT_GT(worker, 0);
    EXPECT_EQ(prover.WorkerPid(), 0);
    // Killed and reaped: no such process any more.
    EXPECT_EQ(kill(worker, 0), -1);
    // Signal 0 sends nothing and only looks the process up. A child killed but not yet waited for
    // would still be found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(errno, ESRCH);

    // The next proof starts a worker of its own.
    flags.AbortRequested = false;
    EXPECT_EQ(prover.Prove(tenPowerPlus(30, 57), flags).verdict, ProofVerdict::Proven);
}

TEST(PrimalityProof, AProofPastTheStackCeilingFailsWithAMessage) {
    // 2^20 bytes is the 1 MiB that the failure reason must name.
    PrimalityProver small(std::size_t(1) << 20);
    const StopFlags flags;
    const ProofResult r = small.Prove(tenPowerPlus(100, 267), flags);
    EXPECT_EQ(r.verdict, ProofVerdict::Failed);
    EXPECT_EQ(r.reason, std::string(MsgProofStackFull) + "1 MiB");
    EXPECT_NE(ProofReportText(r).find("PROOF FAILED: the proof needs more memory"),
              std::string::npos);
    // The worker answered; it did not die.
    EXPECT_GT(small.WorkerPid(), 0);
}

// A snapshot of what a library could change for the whole process: GMP's allocation functions, the
// handlers of seven signals and the number of threads. Two snapshots are compared; the stored
// function pointers are never called.
struct ProcessState {
    void* (*alloc)(size_t) = nullptr;
    void* (*realloc)(void*, size_t, size_t) = nullptr;
    void (*free)(void*, size_t) = nullptr;
    std::vector<void (*)(int)> handlers;
    std::size_t threads = 0;

    static ProcessState now() {
        ProcessState s;
        mp_get_memory_functions(&s.alloc, &s.realloc, &s.free);
        for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGPIPE, SIGCHLD}) {
            struct sigaction sa {};
            // With a null new action, sigaction only reports the current one and changes nothing.
            sigaction(sig, nullptr, &sa);
            s.handlers.push_back(sa.sa_handler);
        }
        // Linux keeps one entry per thread in this folder, so counting entries counts threads; the
        // entries themselves are not used.
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++s.threads;
        return s;
    }
    // The handlers compare pairwise, which works because now() asks for the signals in a fixed
    // order.
    bool operator==(const ProcessState& o) const {
        return alloc == o.alloc && realloc == o.realloc && free == o.free &&
               handlers == o.handlers && threads == o.threads;
    }
};

TEST(PrimalityProof, APariSessionLeavesGmpSignalsAndThreadsAlone) {
    const ProcessState before = ProcessState::now();
    {
        // The inner block ends the session before the last two checks, so they cover what its
        // destructor leaves behind.
        PariSession session(std::size_t(256) << 20);
        EXPECT_TRUE(before == ProcessState::now());
        long steps = 0;
        const PariAnswer a = session.prove(tenPowerPlus(50, 151), [&](long, long) { ++steps; });
        EXPECT_EQ(a.status, PariStatus::Proven) << a.text;
        EXPECT_GT(steps, 0);
        // GMP of our own, between PARI's calls, with GMP's own allocator.
        mpz_t z;
        mpz_init(z);
        mpz_ui_pow_ui(z, 3, 10000);
        // In base 3, 3^10000 is a 1 followed by 10000 zeros, hence 10001 digits.
        EXPECT_EQ(mpz_sizeinbase(z, 3), 10001u);
        mpz_clear(z);
        EXPECT_TRUE(before == ProcessState::now());
    }
    EXPECT_FALSE(PariSession::active());
    EXPECT_TRUE(before == ProcessState::now());
}

} // namespace
} // namespace qz
