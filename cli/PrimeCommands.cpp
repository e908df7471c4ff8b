// The Primality Testing and Next Probable Prime actions as quanzop-cli commands.
#include "CliCommon.h"
#include "NextPrime.h"
#include "PrimalityTest.h"

#include <climits>
#include <ostream>

namespace qz::cli {

namespace {

class IsPrimeCommand : public Command {
public:
    std::string name() const override { return "isprime"; }
    std::string summary() const override {
        return "Baillie-PSW test of N, or --mr K rounds of GMP's probable-prime test";
    }
    void define(CLI::App& sub) override {
        sub.add_option("N", n_, ExpressionOperandHelp)->required();
        mr_ = sub.add_option("--mr", rounds_, "Miller-Rabin method with K rounds")
                  ->check(CLI::Range(1, INT_MAX));
    }
    int run(CommandContext& ctx) override {
        const PrimalityMethod method =
            mr_->count() > 0 ? PrimalityMethod::MillerRabin : PrimalityMethod::BailliePSW;
        const std::string n = resolveOperand(n_, ctx.host);
        const auto r = TestPrimality(n, method, rounds_, ctx.state.settings(), ctx.host);
        if (!r) return ExitMessage; // refused (the action said why) or declined
        printBoxes(ctx.out, {*r});
        return ExitOk;
    }

private:
    std::string n_;
    int rounds_ = 3;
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
        if (safe_) stopOnInterrupt(ctx.state.flags());
        const std::string n = resolveOperand(n_, ctx.host);
        const auto r = FindNextPrime(n, safe_, ctx.state.settings(), ctx.host, ctx.state.flags());
        if (!r) return ExitMessage; // refused (the action said why) or declined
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
