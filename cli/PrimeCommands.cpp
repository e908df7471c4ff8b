// The Primality Testing and Next Probable Prime actions as quanzop-cli commands.
#include "CliCommon.h"
#include "NextPrime.h"
#include "PrimalityProof.h"
#include "PrimalityTest.h"
#include "PrimeCertificate.h"

#include <climits>
#include <ostream>

namespace qz::cli {

namespace {

// The parser fills the members bound in define() before run() reads them, so their initial values
// are the defaults: 3 rounds, no proof, no certificate file.
class IsPrimeCommand : public Command {
public:
    std::string name() const override { return "isprime"; }
    std::string summary() const override {
        return "Baillie-PSW test of N, or --mr K rounds of GMP's probable-prime test; --prove "
               "proves a prime (ECPP) and --cert FILE writes its certificate";
    }
    void define(CLI::App& sub) override {
        sub.add_option("N", n_, ExpressionOperandHelp)->required();
        // The option itself is kept because rounds_ holds 3 even when --mr is absent; only its
        // count() tells run() whether Miller-Rabin was asked for.
        mr_ = sub.add_option("--mr", rounds_, "Miller-Rabin method with K rounds")
                  ->check(CLI::Range(1, INT_MAX));
        auto* prove = sub.add_flag("--prove", prove_,
                                   "prove a prime verdict by elliptic curves (PARI's ECPP); "
                                   "status 1 when the proof fails or is aborted (Ctrl+C)");
        // Since --cert needs --prove, run() can return early without a proof and never drop a
        // requested certificate.
        sub.add_option("--cert", certFile_,
                       "write the proof's certificate to FILE (PARI's primecertexport text)")
            ->type_name("FILE")
            ->needs(prove);
    }
    int run(CommandContext& ctx) override {
        const PrimalityMethod method =
            mr_->count() > 0 ? PrimalityMethod::MillerRabin : PrimalityMethod::BailliePSW;
        const std::string n = resolveOperand(n_, ctx.host);
        ProofRequest proof;
        if (prove_) {
            // TestPrimality gets the stop flags through the request, and interrupts are hooked
            // before it starts; without --prove neither happens.
            proof.flags = &ctx.state.flags();
            stopOnInterrupt(ctx.state.flags());
        }
        const auto r = TestPrimality(n, method, rounds_, ctx.state.settings(), ctx.host,
                                     prove_ ? &proof : nullptr);
        if (!r) return ExitMessage; // refused (the action said why) or declined
        printBoxes(ctx.out, {*r});
        if (!prove_) return ExitOk;
        const ProofResult& p = proof.result;
        // With --prove on 15 no proof starts: the plain call ends in ExitOk, but adding --cert
        // ends in ExitMessage, because the file asked for does not exist.
        if (!proof.attempted) {
            // A composite verdict needs no proof, and has no certificate.
            if (certFile_.empty()) return ExitOk;
            ctx.host.showMessage("No certificate written: the value is not prime");
            return ExitMessage;
        }
        // A failed or aborted proof: the box has said so.
        if (p.verdict != ProofVerdict::Proven) return ExitMessage;
        std::string error;
        // Reached only with a proven prime, whose verdict is already printed; a failed write
        // therefore changes the message and exit status, not the result shown.
        if (!certFile_.empty() && !WriteCertificateFile(certFile_, p.certificate, error)) {
            ctx.host.showMessage(error);
            return ExitMessage;
        }
        return ExitOk;
    }

private:
    std::string n_, certFile_;
    int rounds_ = 3;
    bool prove_ = false;
    // Null until define() has run, and run() dereferences it unchecked, so define() must come
    // first.
    CLI::Option* mr_ = nullptr;
};
const CommandRegistrar isPrimeCmd([] { return std::make_unique<IsPrimeCommand>(); });

class NextPrimeCommand : public Command {
public:
    std::string name() const override { return "nextprime"; }
    std::string summary() const override {
        return "smallest probable prime above N (--safe: probable safe prime; Ctrl+C aborts)";
    }
    void define(CLI::App& sub) override {
        sub.add_option("N", n_, ExpressionOperandHelp)->required();
        sub.add_flag("--safe", safe_, "a probable safe prime p: (p-1)/2 is prime too");
    }
    int run(CommandContext& ctx) override {
        // Only the safe-prime search hooks interrupts, and it does so before the operand is
        // resolved.
        if (safe_) stopOnInterrupt(ctx.state.flags());
        const std::string n = resolveOperand(n_, ctx.host);
        const auto r = FindNextPrime(n, safe_, ctx.state.settings(), ctx.host, ctx.state.flags());
        if (!r) return ExitMessage; // refused (the action said why) or declined
        // An abort still returns a value, unlike a refusal; its text goes out as a message, so
        // ctx.out receives no result.
        if (r->aborted) {
            ctx.host.showMessage(r->text);
            return ExitMessage;
        }
        printBoxes(ctx.out, {r->text});
        return ExitOk;
    }

private:
    std::string n_;
    bool safe_ = false;
};
const CommandRegistrar nextPrimeCmd([] { return std::make_unique<NextPrimeCommand>(); });

} // namespace

} // namespace qz::cli
