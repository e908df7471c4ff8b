// The Continued Fractions action as the quanzop-cli command "cf".
//
// Prints the whole expansion text (from the output file, so gigabytes stream through), then
// the count of partial quotients, then the period text, one per line.
#include "CliCommon.h"
#include "ContinuedFraction.h"

#include <fstream>
#include <ostream>

namespace qz::cli {

namespace {

// A 64 KiB buffer keeps memory use constant whatever the size of the file. A file that cannot be
// opened makes the loop end before its first pass, and nothing is written.
void copyFile(const std::filesystem::path& file, std::ostream& out) {
    std::ifstream in(file, std::ios::binary);
    std::string buffer(std::size_t{1} << 16, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail state, yet gcount()
        // still holds its bytes, so the write must come before the loop tests the stream again. A
        // file of 100000 bytes gives writes of 65536 and 34464.
        out.write(buffer.data(), in.gcount());
    }
}

class ContinuedFractionCommand : public Command {
public:
    std::string name() const override { return "cf"; }
    std::string summary() const override {
        return "continued fraction of (P + sqrt(D)) / Q with its period";
    }
    void define(CLI::App& sub) override {
        sub.add_option("P", p_, "numerator term")->required();
        sub.add_option("D", d_, "the number under the square root (0: the fraction P / Q)")
            ->required();
        sub.add_option("Q", q_, "denominator")->required();
        sub.add_option("--max-terms", maxTerms_, "stop after this many partial quotients")
            ->check(CLI::Range(MinConvergents, MaxConvergents));
        sub.add_flag("--last-convergent", showFinal_, "append the last convergent fraction");
        sub.add_option("--save", saveTo_, "also copy the expansion text to FILE");
    }
    int run(CommandContext& ctx) override {
        CFInputs in;
        // The order of these three calls is the order in which stdin is consumed: with "-" for
        // both P and Q, the first line is P and the second is Q.
        in.numerator = resolveOperand(p_, ctx.host);
        in.square = resolveOperand(d_, ctx.host);
        in.denominator = resolveOperand(q_, ctx.host);
        in.showFinal = showFinal_;
        in.maxTerms = maxTerms_;

        StopFlags& flags = ctx.state.flags();
        stopOnInterrupt(flags); // Ctrl+C is the Stop button: the text so far is printed
        // Both the printing and the saving below read this store, so it has to outlive them.
        CFTempFile store;
        const CFResult r =
            ExpandContinuedFraction(in, ctx.state.settings(), ctx.host, flags, store);
        int status = r.endedWithMessage ? ExitMessage : ExitOk;
        if (!r.endedWithMessage) {
            copyFile(store.path(), ctx.out);
            // Ends the expansion text, so that the count of partial quotients starts on its own
            // line.
            ctx.out.put('\n');
            printBoxes(ctx.out, {r.convergentCount, r.periodCount});
        }
        // Saving does not depend on how the expansion ended. A failed save turns the status into
        // ExitMessage even though the result has already been printed.
        if (!saveTo_.empty() && !SaveCFFile(store, saveTo_)) {
            ctx.host.showMessage("Cannot save the continued fraction to " + saveTo_);
            status = ExitMessage;
        }
        return status;
    }

private:
    std::string p_, d_, q_, saveTo_;
    long maxTerms_ = DefaultConvergents;
    bool showFinal_ = false;
};

const CommandRegistrar cfCmd([] { return std::make_unique<ContinuedFractionCommand>(); });

} // namespace

} // namespace qz::cli
