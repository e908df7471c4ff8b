// The Basic Operations and Miscellaneous actions as quanzop-cli commands.
#include "BasicActions.h"
#include "CliCommon.h"

#include <climits>
#include <ostream>

namespace qz::cli {

namespace {

// Upper end of the range checks on options stored in an int: a larger value is refused while
// parsing, before run is called.
constexpr int SpinMax = INT_MAX;

using BinaryAction = ResultText (*)(std::string, std::string, const CalcSettings&, Host&);

// An empty result prints nothing and gives ExitMessage, so a script can tell it from a printed
// result by the exit code. The overloads are picked by the action's result type, which lets each
// run end in the same call.
int printed(CommandContext& ctx, const ResultText& r) {
    if (!r) return ExitMessage;
    printBoxes(ctx.out, {*r});
    return ExitOk;
}

// Both parts go out in one printBoxes call, first then second, each ending in a newline. An empty
// pair prints neither.
int printed(CommandContext& ctx, const ResultPair& r) {
    if (!r) return ExitMessage;
    printBoxes(ctx.out, {r->first, r->second});
    return ExitOk;
}

// Serves every action that takes two text operands; only the function pointer and the two texts
// differ. define hands CLI11 references to a_ and b_, which parsing fills later, so the object
// must stay alive at the same address from define until run. The registry's unique_ptr gives it
// that, even when the vector grows.
class BinaryCommand : public Command {
public:
    BinaryCommand(std::string name, std::string summary, BinaryAction action)
        : name_(std::move(name)), summary_(std::move(summary)), action_(action) {}
    std::string name() const override { return name_; }
    std::string summary() const override { return summary_; }
    void define(CLI::App& sub) override {
        sub.add_option("A", a_, "first operand ('-' reads a line of stdin)")->required();
        sub.add_option("B", b_, "second operand ('-' reads a line of stdin)")->required();
    }
    int run(CommandContext& ctx) override {
        std::string a = resolveOperand(a_, ctx.host);
        std::string b = resolveOperand(b_, ctx.host);
        return printed(ctx, action_(std::move(a), std::move(b), ctx.state.settings(), ctx.host));
    }

private:
    std::string name_, summary_;
    BinaryAction action_;
    std::string a_, b_;
};

// The action is a template argument, so a function with another signature fails to compile here.
template <BinaryAction Action>
std::unique_ptr<Command> binary(const char* name, const char* summary) {
    return std::make_unique<BinaryCommand>(name, summary, Action);
}

// Each registrar runs its lambda while static objects are initialised and adds the command to the
// registry. Within this file the commands are therefore registered in the order of these
// definitions.
const CommandRegistrar addCmd([] { return binary<ComputeSum>("add", "A + B"); });
const CommandRegistrar subCmd([] { return binary<ComputeDifference>("sub", "A - B"); });
const CommandRegistrar mulCmd([] { return binary<ComputeProduct>("mul", "A * B"); });
const CommandRegistrar gcdCmd([] { return binary<ComputeGCD>("gcd", "greatest common divisor"); });
const CommandRegistrar lcmCmd([] { return binary<ComputeLCM>("lcm", "least common multiple"); });

class DivCommand : public Command {
public:
    std::string name() const override { return "div"; }
    std::string summary() const override { return "quotient and remainder of A / B"; }
    void define(CLI::App& sub) override {
        sub.add_option("A", a_, "dividend")->required();
        sub.add_option("B", b_, "divisor")->required();
        sub.add_flag("--float", asFloat_, "calculate always as floating point");
    }
    int run(CommandContext& ctx) override {
        // Dividend before divisor, in statements of their own, for the same reason as in
        // BinaryCommand: two '-' operands take successive lines of stdin.
        std::string a = resolveOperand(a_, ctx.host);
        std::string b = resolveOperand(b_, ctx.host);
        return printed(ctx, ComputeQuotient(std::move(a), std::move(b), asFloat_,
                                            ctx.state.settings(), ctx.host));
    }

private:
    std::string a_, b_;
    bool asFloat_ = false;
};
const CommandRegistrar divCmd([] { return std::make_unique<DivCommand>(); });

class PowerCommand : public Command {
public:
    std::string name() const override { return "power"; }
    std::string summary() const override { return "A raised to the decimal exponent E"; }
    void define(CLI::App& sub) override {
        sub.add_option("A", a_, "base")->required();
        // E is parsed straight into an int and never passes through resolveOperand, so '-' does
        // not read it from stdin. Negative exponents end as parse errors, while 0 is let through
        // to ComputePower.
        sub.add_option("E", e_, "exponent (decimal)")->required()->check(CLI::Range(0, SpinMax));
    }
    int run(CommandContext& ctx) override {
        // Resolving inside the argument list is fine here, as A is the only operand that can
        // consume a line of stdin.
        return printed(ctx,
                       ComputePower(resolveOperand(a_, ctx.host), e_, ctx.state.settings(), ctx.host));
    }

private:
    std::string a_;
    // Only a starting value: the option is required, so parsing overwrites it before run.
    int e_ = 2;
};
const CommandRegistrar powerCmd([] { return std::make_unique<PowerCommand>(); });

class RootCommand : public Command {
public:
    std::string name() const override { return "root"; }
    std::string summary() const override { return "N-th root of A and its rest"; }
    void define(CLI::App& sub) override {
        sub.add_option("A", a_, "radicand")->required();
        // Index 0 passes this check and reaches ComputeRoot; only negative values and those beyond
        // int are stopped here.
        sub.add_option("N", n_, "root index (decimal)")->required()->check(CLI::Range(0, SpinMax));
        sub.add_flag("--float", asFloat_, "calculate always as floating point");
    }
    int run(CommandContext& ctx) override {
        return printed(ctx, ComputeRoot(resolveOperand(a_, ctx.host), n_, asFloat_,
                                        ctx.state.settings(), ctx.host));
    }

private:
    std::string a_;
    int n_ = 2;
    bool asFloat_ = false;
};
const CommandRegistrar rootCmd([] { return std::make_unique<RootCommand>(); });

class FactorialCommand : public Command {
public:
    std::string name() const override { return "factorial"; }
    std::string summary() const override { return "N! for a decimal N"; }
    void define(CLI::App& sub) override {
        // The range starts at 1, so 0 is refused while parsing and ComputeFactorial is not called
        // for it.
        sub.add_option("N", n_, "number (decimal)")->required()->check(CLI::Range(1, SpinMax));
    }
    int run(CommandContext& ctx) override {
        return printed(ctx, ComputeFactorial(n_, ctx.state.settings(), ctx.host));
    }

private:
    int n_ = 2;
};
const CommandRegistrar factorialCmd([] { return std::make_unique<FactorialCommand>(); });

class ConvertCommand : public Command {
public:
    std::string name() const override { return "convert"; }
    std::string summary() const override { return "A from base FROM to base TO"; }
    void define(CLI::App& sub) override {
        sub.add_option("A", a_, "number in base FROM")->required();
        // Ten digits and 26 letters give 36 symbols, hence the largest base. Whether the digits of
        // A fit base FROM is not checked here, since A is still plain text at this point.
        sub.add_option("FROM", from_, "source base")->required()->check(CLI::Range(2, 36));
        sub.add_option("TO", to_, "target base")->required()->check(CLI::Range(2, 36));
        sub.add_flag("--lower", lower_, "letters of the result in lower case");
    }
    int run(CommandContext& ctx) override {
        // The flag is inverted on the way: without --lower the action receives true, with it
        // false.
        return printed(ctx, ConvertBase(resolveOperand(a_, ctx.host), from_, to_, !lower_,
                                        ctx.state.settings(), ctx.host));
    }

private:
    std::string a_;
    int from_ = 10, to_ = 2;
    bool lower_ = false;
};
const CommandRegistrar convertCmd([] { return std::make_unique<ConvertCommand>(); });

using CountAction = ResultText (*)(std::string, int, const CalcSettings&, Host&);

// Differs from BinaryCommand in its second operand: N stays text of any length and can come from
// stdin, while K is an int bounded by SpinMax. That needs a function pointer type of its own.
class CountCommand : public Command {
public:
    CountCommand(std::string name, std::string summary, CountAction action)
        : name_(std::move(name)), summary_(std::move(summary)), action_(action) {}
    std::string name() const override { return name_; }
    std::string summary() const override { return summary_; }
    void define(CLI::App& sub) override {
        // N gets no check at this level, and K is not compared with it: "comb 3 5" passes parsing
        // and calls the action with "3" and 5.
        sub.add_option("N", n_, "total number of objects")->required();
        sub.add_option("K", k_, "number of selected objects (decimal)")
            ->required()
            ->check(CLI::Range(0, SpinMax));
    }
    int run(CommandContext& ctx) override {
        return printed(ctx, action_(resolveOperand(n_, ctx.host), k_, ctx.state.settings(), ctx.host));
    }

private:
    std::string name_, summary_;
    CountAction action_;
    std::string n_;
    int k_ = 2;
};

const CommandRegistrar permCmd([] {
    return std::make_unique<CountCommand>("perm", "permutations of K out of N", ComputePermutations);
});
// Shares CountCommand with perm; "comb 5 2" ends up calling ComputeCombinations with "5" and 2.
const CommandRegistrar combCmd([] {
    return std::make_unique<CountCommand>("comb", "combinations of K out of N (binomial)",
                                          ComputeCombinations);
});

} // namespace

} // namespace qz::cli
