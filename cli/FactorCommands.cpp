// The Factoring action as the quanzop-cli command "factor".
//
// Prints the final Results box and, when the window would show one, the time. Ctrl+C, SIGTERM or
// SIGHUP (the terminal closed) is the Suspend button while the sieve or ECM could save its state,
// the Abort button at any other moment; a second one ends the program at once (saved states are
// written by rename, so nothing is left half-written). Rerunning the same command resumes a
// suspended sieve.
//
// For scripts: --batch factors a number per line of a file (or stdin) with one result line each,
// and --json prints each result as one JSON object on a line of its own.
#include "AppFolders.h"
#include "FactorAction.h"
#include "NumberText.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace qz::cli {

namespace {

// What the signal handler may touch: lock-free atomics only.
StopFlags* signalFlags = nullptr;
std::atomic<bool> suspendOffered{false};
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void onFactorSignal(int) {
    if (signalsSeen.fetch_add(1) > 0) _exit(ExitMessage);
    StopFlags* flags = signalFlags;
    if (!flags) return;
    // Suspend before Abort: the sieve reads Abort first, then asks whether it was a suspension.
    if (suspendOffered.load()) flags->SuspendRequested.store(true);
    flags->AbortRequested.store(true);
    flags->StopRequested.store(true);
}

// SIGINT, SIGTERM and SIGHUP go to the flags for the length of one run.
class SignalsToFlags {
public:
    explicit SignalsToFlags(StopFlags& flags) {
        signalFlags = &flags;
        suspendOffered = false;
        signalsSeen = 0;
        struct sigaction sa {};
        sa.sa_handler = onFactorSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART; // the sieve's file writes must not see EINTR
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
        sigaction(SIGHUP, &sa, &oldHup_);
    }
    ~SignalsToFlags() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGHUP, &oldHup_, nullptr);
        signalFlags = nullptr;
    }
    SignalsToFlags(const SignalsToFlags&) = delete;
    SignalsToFlags& operator=(const SignalsToFlags&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    struct sigaction oldHup_ {};
};

// The progress line keeps to its own pace and drops a text that comes too soon after the last
// one; a stage's method line followed by a silent stage (rho) would then never show. Texts are
// held here instead and handed on at that pace, the newest first, whenever the run pumps.
class PacedProgressHost : public Host {
public:
    using Clock = std::chrono::steady_clock;
    PacedProgressHost(CliHost& host, Clock::duration interval) : host_(host), interval_(interval) {}

    // Put before every message: in a batch, the line the message is about.
    std::string messagePrefix;

    void showMessage(const std::string& text) override { host_.showMessage(messagePrefix + text); }
    Answer ask(const std::string& caption, const std::string& text, Buttons buttons) override {
        return host_.ask(caption, text, buttons);
    }
    void setStatus(const std::string& text, TColor colour) override {
        host_.setStatus(text, colour);
    }
    void pump() override {
        host_.pump();
        handOn();
    }
    void progress(const std::string& text) override {
        pending_ = text;
        handOn();
    }

private:
    void handOn() {
        const auto now = Clock::now();
        if (!pending_ || (last_ && now - *last_ < interval_)) return;
        last_ = now;
        host_.progress(*pending_);
        pending_.reset();
    }
    CliHost& host_;
    Clock::duration interval_;
    std::optional<std::string> pending_;
    std::optional<Clock::time_point> last_;
};

// The box breaks lines with CR LF; a shell wants plain line feeds and no trailing blank lines.
std::string plainLines(const std::string& box) {
    std::string out;
    out.reserve(box.size());
    for (char c : box)
        if (c != '\r') out += c;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A JSON string literal: quotes, backslashes and control characters escaped. Other bytes pass
// as they are (the texts here are checked operands and the driver's own ASCII lines).
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out + '"';
}

std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

// One result as a JSON object on one line. Factors and the unfactored part are strings in the
// entry base (they may be any length); multiplicities are plain numbers.
std::string jsonResult(const FactorResult& r, int base) {
    std::string j = "{\"number\":" + jsonString(r.number) +
                    (r.input.empty() ? "" : ",\"input\":" + jsonString(r.input)) +
                    ",\"base\":" + std::to_string(base) +
                    ",\"completed\":" + (r.completed ? "true" : "false") +
                    ",\"suspended\":" + (r.suspended ? "true" : "false") + ",\"factors\":[";
    for (std::size_t i = 0; i < r.factors.size(); ++i) {
        const FoundFactor& f = r.factors[i];
        if (i) j += ',';
        j += "{\"factor\":" + jsonString(f.text) +
             ",\"multiplicity\":" + std::to_string(f.multiplicity) +
             ",\"prime\":" + (f.proven ? "\"proven\"" : "\"probable\"") + ",\"methods\":[";
        for (std::size_t m = 0; m < f.methods.size(); ++m) {
            if (m) j += ',';
            j += jsonString(FactorMethodName(f.methods[m]));
        }
        j += "]}";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    j += "],\"unfactored\":" + jsonOrNull(r.unfactored) + ",\"stopped\":" + jsonOrNull(r.stopLine) +
         ",\"seconds\":" + seconds + "}";
    return j;
}

// One result on one line: "N: f1^e1 x f2" ("EXPR = N: ..." for an expression), the part still
// to factor marked, and why the run stopped early in brackets at the end.
std::string resultLine(const FactorResult& r) {
    std::string line = (r.input.empty() ? "" : r.input + " = ") + r.number + ":";
    if (!r.factorLine.empty()) line += " " + r.factorLine;
    if (!r.stopLine.empty()) line += " [" + r.stopLine + "]";
    return line;
}

class FactorCommand : public Command {
public:
    std::string name() const override { return "factor"; }
    std::string summary() const override {
        return "prime factors of N: small factors, powers, Pollard rho, P-1 and ECM, then the "
               "quadratic sieve (Ctrl+C suspends the sieve; rerun to resume)";
    }
    void define(CLI::App& sub) override {
        auto* n = sub.add_option("N", n_, ExpressionOperandHelp);
        sub.add_option("--batch", batch_,
                       "factor each line of FILE ('-': standard input), a number or an "
                       "expression, one result line each (\"N: f1^e1 x f2 ...\", "
                       "\"EXPR = N: ...\"); a bad line gets its message and the batch goes on; "
                       "Ctrl+C stops the batch after the number it stops")
            ->type_name("FILE")
            ->excludes(n);
        sub.add_flag("--json", json_,
                     "each result as one JSON object on a line: number, input (an expression as "
                     "given), base, completed, "
                     "suspended, factors (factor, multiplicity, prime: proven or probable, "
                     "methods), unfactored, stopped, seconds");
        auto* quick = sub.add_flag("--quick-rho", quickRho_,
                                   "a short Pollard-rho look, at most 3 seconds (the window's "
                                   "'Extensive Pollard-Rho testing' unchecked)");
        sub.add_flag("--no-rho", noRho_, "no Pollard rho before ECM and the sieve")
            ->excludes(quick);
        auto* noEcm = sub.add_flag("--no-ecm", noEcm_, "no P-1 and ECM before the sieve");
        sub.add_option("--ecm-level", ecmLevel_,
                       "the factor size in digits ECM rules out before the sieve (default: 4/13 "
                       "of the digits of the number to sieve)")
            // NaN passes every comparison of a range; it is no level.
            ->check(CLI::Validator(
                [](const std::string& text) {
                    const double v = std::strtod(text.c_str(), nullptr);
                    return std::isfinite(v) ? std::string()
                                            : std::string("not a number of digits: ") + text;
                },
                "FINITE"))
            ->check(CLI::Range(10.0, 65.0))
            ->excludes(noEcm);
        sub.add_option("--threads", threads_, "sieving threads (default: one per core)")
            ->check(CLI::Range(1u, 1024u));
        auto* prove = sub.add_flag("--prove", proveAll_,
                                   "prove every prime factor (PARI's ECPP; by default only the "
                                   "factors whose proofs take about a second together)");
        sub.add_flag("--no-prove", proveNone_,
                     "no primality proofs: factors above 2^64 stay "
                     "probable primes")
            ->excludes(prove);
    }
    int run(CommandContext& ctx) override {
        if (n_.empty() && batch_.empty()) throw CLI::RequiredError("N or --batch");
        // The status line's own pace (live on a terminal, lines otherwise), and a little more.
        const auto pace =
            (isatty(STDERR_FILENO) ? StatusLine::LiveInterval : StatusLine::LinesInterval) +
            std::chrono::milliseconds(20);
        PacedProgressHost host(ctx.host, pace);
        if (!batch_.empty()) return runBatch(ctx, host);

        const std::string number = resolveOperand(n_, ctx.host);
        const std::optional<FactorResult> r = factorOne(number, ctx, host);
        if (!r) return ExitMessage;
        if (json_) {
            printBoxes(ctx.out, {jsonResult(*r, ctx.state.NumberBase())});
        } else {
            std::vector<std::string> lines{plainLines(r->report)};
            if (!r->timeText.empty()) lines.push_back("Time: " + r->timeText);
            printBoxes(ctx.out, lines);
        }
        return r->completed ? ExitOk : ExitMessage;
    }

private:
    // Runs the action on one number, as CALCULATE does; nothing when the operand was refused
    // (its message has been shown).
    std::optional<FactorResult> factorOne(const std::string& number, CommandContext& ctx,
                                          PacedProgressHost& host) {
        FactorInputs in;
        in.number = number;
        in.extensivePollard = !quickRho_;
        in.skipRho = noRho_;
        in.useEcm = !noEcm_;
        in.ecmLevel = ecmLevel_;
        in.threads = threads_;
        in.prove = proveAll_    ? FactorProof::All
                   : proveNone_ ? FactorProof::None
                                : FactorProof::Quick;
        // The window's folder, so both front ends find each other's saved states.
        if (const auto folder = AppDataFolder()) in.dataFolder = *folder;

        StopFlags& flags = ctx.state.flags();
        flags.AbortRequested = false; // as CALCULATE does
        flags.SuspendRequested = false;
        FactorCallbacks callbacks;
        callbacks.enableSuspend = [](bool on) { suspendOffered = on; };
        // Only while a number is worked on: Ctrl+C while a batch waits for its next line from a
        // terminal ends the program as usual.
        std::optional<FactorResult> r;
        {
            const SignalsToFlags signals(flags);
            r = FactorizeNumber(in, ctx.state.settings(), host, flags, callbacks);
        }
        if (r->refused) return std::nullopt; // the action said why
        return r;
    }

    // A number per line; every number is factored, whatever became of the one before, until
    // Ctrl+C (or SIGTERM) stops one of them. Each result line is flushed as it is printed.
    int runBatch(CommandContext& ctx, PacedProgressHost& host) {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (batch_ == "-") {
            ctx.host.stdinUsedForOperands = true; // no answers to questions from it
        } else {
            file.open(batch_, std::ios::binary);
            if (!file) {
                ctx.host.showMessage("Can't read the batch file " + batch_);
                return ExitMessage;
            }
            in = &file;
        }
        bool allCompleted = true;
        std::string line;
        for (long lineNo = 1; std::getline(*in, line); ++lineNo) {
            if (!line.empty() && line.back() == '\r') line.pop_back(); // a file from elsewhere
            host.messagePrefix = "line " + std::to_string(lineNo) + ": ";
            std::optional<FactorResult> r;
            try {
                r = factorOne(line, ctx, host);
            } catch (const std::exception& e) {
                // One number's failure is that number's; the rest of the batch goes on.
                host.showMessage(e.what());
            }
            host.messagePrefix.clear();
            if (r) {
                printBoxes(ctx.out,
                           {json_ ? jsonResult(*r, ctx.state.NumberBase()) : resultLine(*r)});
            }
            allCompleted = allCompleted && r && r->completed;
            if (signalsSeen.load() > 0) { // counted since this number started
                ctx.host.showMessage("The batch stopped after line " + std::to_string(lineNo));
                return ExitMessage;
            }
        }
        if (in->bad()) {
            ctx.host.showMessage("Can't read the batch file " + batch_);
            return ExitMessage;
        }
        return allCompleted ? ExitOk : ExitMessage;
    }

    std::string n_, batch_;
    bool json_ = false;
    bool quickRho_ = false, noRho_ = false, noEcm_ = false;
    bool proveAll_ = false, proveNone_ = false;
    double ecmLevel_ = 0;
    unsigned threads_ = 0;
};

const CommandRegistrar factorCmd([] { return std::make_unique<FactorCommand>(); });

} // namespace

int RunFactorAction(CommandContext& ctx, const FactorInputs& in) {
    StopFlags& flags = ctx.state.flags();
    SignalsToFlags signals(flags);
    FactorCallbacks callbacks;
    callbacks.enableSuspend = [](bool on) { suspendOffered = on; };
    // The status line's own pace (live on a terminal, lines otherwise), and a little more.
    const auto pace =
        (isatty(STDERR_FILENO) ? StatusLine::LiveInterval : StatusLine::LinesInterval) +
        std::chrono::milliseconds(20);
    PacedProgressHost host(ctx.host, pace);
    const FactorResult r = FactorizeNumber(in, ctx.state.settings(), host, flags, callbacks);
    if (r.refused) return ExitMessage; // the action said why
    std::vector<std::string> lines{plainLines(r.report)};
    if (!r.timeText.empty()) lines.push_back("Time: " + r.timeText);
    printBoxes(ctx.out, lines);
    return r.completed ? ExitOk : ExitMessage;
}

} // namespace qz::cli
