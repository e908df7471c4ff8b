// The quanzop-cli command "tune": measures this machine's sieve speed afresh and keeps it in the
// data folder, where `factor` and the window size their pretest by it. `factor` measures by
// itself when nothing valid is kept; `tune` takes more runs, and is the way to measure again
// after the machine or its load changed.
#include "AppFolders.h"
#include "CliCommon.h"
#include "SieveSpeed.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace qz::cli {

namespace {

class TuneCommand : public Command {
public:
    std::string name() const override { return "tune"; }
    std::string summary() const override {
        return "measure the sieve's speed on this machine (one thread and --threads) and keep "
               "it for the pretest's plan; prints the sieve times it predicts";
    }
    void define(CLI::App& sub) override {
        sub.add_option("--threads", threads_,
                       "thread counts to measure besides one (default: one per core)")
            ->check(CLI::Range(1u, 1024u));
        sub.add_option("--rounds", rounds_, "runs of each measurement, the fastest kept")
            ->check(CLI::Range(1, 20));
    }
    int run(CommandContext& ctx) override {
        std::vector<unsigned> counts = threads_;
        // hardware_concurrency() may return 0 when the core count is unknown; max() turns that
        // into one thread.
        if (counts.empty()) counts.push_back(std::max(1u, std::thread::hardware_concurrency()));
        // unique() drops only adjacent duplicates, hence the sort first: 8, 2, 8 becomes 2, 8. The
        // same order sets the columns of the prediction rows.
        std::sort(counts.begin(), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

        StopFlags& flags = ctx.state.flags();
        // Cleared before interrupts are hooked: the other way round, a Ctrl+C arriving between the
        // two steps would be lost.
        flags.AbortRequested = false;
        stopOnInterrupt(flags);
        ctx.host.progress("Measuring the sieve's speed on this machine");
        std::optional<SieveSpeed> speed;
        for (unsigned t : counts) {
            // Each pass hands the previous result back in, null on the first. Only the last value
            // is used below, so the counts measured earlier have to travel along in it.
            speed = MeasureSieveSpeed(t, flags, nullptr, speed ? &*speed : nullptr, rounds_);
            // A failure at any thread count returns before the write below, so a partial
            // measurement never replaces the kept one.
            if (!speed) {
                ctx.host.showMessage(flags.AbortRequested ? "Operation aborted"
                                                          : "The sieve's speed could not be "
                                                            "measured");
                return ExitMessage;
            }
        }
        std::vector<std::string> lines;
        char line[160];
        // Dereferencing is valid here: counts is never empty, so the loop ran at least once, and
        // every pass without a value returned.
        std::snprintf(line, sizeof line, "1 thread: %.3f s on %zu digits", speed->OneThread,
                      SieveCalibrationDigits);
        lines.push_back(line);
        for (const auto& [t, seconds] : speed->Threaded) {
            // The digit count is looked up per thread count, so these seconds may belong to
            // another size than the one-thread time; the ratio comes from SieveThreadSpeedUp, not
            // from dividing the two.
            std::snprintf(line, sizeof line,
                          "%u threads: %.3f s on %zu digits (%.2f times as fast as one thread)", t,
                          seconds, SieveCalibrationDigitsFor(t), SieveThreadSpeedUp(*speed, t));
            lines.push_back(line);
        }
        const auto folder = AppDataFolder();
        // The folder test must come first, as it guards the dereference. If nothing is kept, the
        // predictions are still printed from the measurement in memory.
        if (folder && WriteSieveSpeed(SieveSpeedPath(*folder), *speed)) {
            lines.push_back("Kept in " + SieveSpeedPath(*folder).string());
        } else {
            ctx.host.showMessage("The measure could not be kept in the data folder");
        }
        lines.push_back("Predicted sieve seconds, balanced semiprimes (digits: seconds by "
                        "thread count):");
        // Eight rows, 60 to 130 digits; with counts 1 and 8 a row reads "60: 1: x 8: y", x and y
        // being seconds.
        for (std::size_t d = 60; d <= 130; d += 10) {
            std::string row = std::to_string(d) + ":";
            for (unsigned t : counts) {
                std::snprintf(line, sizeof line, " %u: %.4g", t,
                              PredictedSieveSeconds(d, t, *speed));
                row += line;
            }
            lines.push_back(row);
        }
        printBoxes(ctx.out, lines);
        return folder ? ExitOk : ExitMessage;
    }

private:
    std::vector<unsigned> threads_;
    int rounds_ = 3;
};

const CommandRegistrar tuneCmd([] { return std::make_unique<TuneCommand>(); });

} // namespace

} // namespace qz::cli
