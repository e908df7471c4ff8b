// quanzop-cli's proofs as a user runs them: isprime --prove --cert writes a certificate that
// PARI's verifier accepts, a composite writes none, and factor's JSON says which factors are
// proven.
#include "CalcState.h"
#include "PrimalityProof.h"
#include "RunProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qz {
namespace {

// Checks the proof options from outside, through exit status, printed text and the files left
// behind. Each test of the fixture gets a temporary folder of its own, removed afterwards, which
// holds the certificates and the data of the factor runs. A certificate written by the child
// process is read back and handed to PrimalityProver in this process, so the file alone has to
// carry the proof. The JSON of factor is judged by counting how often a marker occurs in it.
test::ProcessResult cli(const std::vector<std::string>& args) {
    return test::runProcess(QUANZOP_CLI, args);
}

class ProofCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs a writable template ending in six X's and puts the name it chose into the
        // same buffer.
        std::string t = (std::filesystem::temp_directory_path() / "qzproofcli-XXXXXX").string();
        folder_ = mkdtemp(t.data());
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string file(const char* name) const { return (folder_ / name).string(); }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path folder_;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(ProofCli, IsPrimeWritesACertificateThatTheVerifierAccepts) {
    const std::string p = "1" + std::string(47, '0') + "151"; // 10^50 + 151
    const std::string cert = file("p50.txt");
    const test::ProcessResult r = cli({"isprime", p, "--prove", "--cert", cert});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 matches only at the start, so this is a prefix test: more text may
    // follow the verdict.
    EXPECT_EQ(r.out.rfind("***Baillie-PSW Primality Test***\n\nValue is Prime\n\n"
                          "***Primality Proof (ECPP)***\n\nValue is a Proven Prime\n",
                          0),
              0u)
        << r.out;
    PrimalityProver checker;
    const PrimalityProver::Check c = checker.CheckCertificate(read(cert), StopFlags{});
    EXPECT_TRUE(c.Valid) << c.Reason;
    // A valid certificate for some other number would pass the check above; this ties it to p.
    EXPECT_EQ(c.Number, p);
}

TEST_F(ProofCli, ACompositeOrAWrongUseWritesNoCertificate) {
    const std::string cert = file("none.txt");
    // A strong pseudoprime to the bases up to 23: composite, so nothing to prove or write.
    test::ProcessResult r = cli({"isprime", "3825123056546413051", "--prove", "--cert", cert});
    // Status 1 comes from the certificate that could not be delivered: without --cert, the same
    // composite below is an ordinary answer with status 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "***Baillie-PSW Primality Test***\n\nValue is Composite\n");
    EXPECT_EQ(r.err, "No certificate written: the value is not prime\n");
    EXPECT_FALSE(std::filesystem::exists(cert));
    r = cli({"isprime", "3825123056546413051", "--prove"});
    EXPECT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(cli({"isprime", "97", "--cert", cert}).status, 2); // --cert needs --prove
    EXPECT_EQ(cli({"factor", "97", "--prove", "--no-prove"}).status, 2);
    // 97 is prime and the options are right, so only the missing folder can make this run fail:
    // status 1, not the 2 of a wrong use.
    r = cli({"isprime", "97", "--prove", "--cert", file("no/such/folder/c.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Can't write the certificate to ", 0), 0u) << r.err;
}

TEST_F(ProofCli, FactorJsonSaysWhichFactorsAreProven) {
    // (10^20 + 39) (10^30 + 57), both factors above 2^64; a folder of our own for the sieve.
    const std::string n = "100000000000000000039000000005700000000000000002223";
    // This changes the test process's own environment, so it is unset at the end. The checks
    // between are EXPECTs, which carry on after a failure and still reach that line.
    setenv("XDG_DATA_HOME", file("data").c_str(), 1);
    const test::ProcessResult proven = cli({"factor", "--json", "--threads", "1", n});
    EXPECT_EQ(proven.status, 0) << proven.err;
    EXPECT_EQ(count(proven.out, "\"prime\":\"proven\""), 2u) << proven.out;
    const test::ProcessResult probable =
        cli({"factor", "--json", "--threads", "1", "--no-prove", n});
    EXPECT_EQ(probable.status, 0) << probable.err;
    EXPECT_EQ(count(probable.out, "\"prime\":\"probable\""), 2u) << probable.out;
    unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace qz
