// The Factoring action as the quanzop-cli command "factor".
//
// Prints the final Results box and, when the window would show one, the time. Ctrl+C or SIGTERM
// is the Suspend button while the sieve could save its state, the Abort button at any other
// moment; a second one ends the program at once (saved states are written by rename, so nothing
// is left half-written). Rerunning the same command resumes a suspended sieve.
#include "AppFolders.h"
#include "FactorAction.h"
#include "NumberText.h"

#include <chrono>
#include <csignal>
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

// SIGINT and SIGTERM go to the flags for the length of one run.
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
    }
    ~SignalsToFlags() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        signalFlags = nullptr;
    }
    SignalsToFlags(const SignalsToFlags&) = delete;
    SignalsToFlags& operator=(const SignalsToFlags&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// The progress line keeps to its own pace and drops a text that comes too soon after the last
// one; a stage's method line followed by a silent stage (rho) would then never show. Texts are
// held here instead and handed on at that pace, the newest first, whenever the run pumps.
class PacedProgressHost : public Host {
public:
    using Clock = std::chrono::steady_clock;
    PacedProgressHost(CliHost& host, Clock::duration interval) : host_(host), interval_(interval) {}

    void showMessage(const std::string& text) override { host_.showMessage(text); }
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

class FactorCommand : public Command {
public:
    std::string name() const override { return "factor"; }
    std::string summary() const override {
        return "prime factors of N: small factors, powers, Pollard rho, P-1 and ECM, then the "
               "quadratic sieve (Ctrl+C suspends the sieve; rerun to resume)";
    }
    void define(CLI::App& sub) override {
        sub.add_option("N", n_, "number ('-' reads a line of stdin)")->required();
        auto* quick = sub.add_flag("--quick-rho", quickRho_,
                                   "3-second Pollard-rho attempts (the window's 'Extensive "
                                   "Pollard-Rho testing' unchecked)");
        sub.add_flag("--no-rho", noRho_, "no Pollard rho before ECM and the sieve")
            ->excludes(quick);
        auto* noEcm = sub.add_flag("--no-ecm", noEcm_, "no P-1 and ECM before the sieve");
        sub.add_option("--ecm-level", ecmLevel_,
                       "the factor size in digits ECM rules out before the sieve (default: 4/13 "
                       "of the digits of the number to sieve)")
            ->check(CLI::Range(10.0, 65.0))
            ->excludes(noEcm);
        sub.add_option("--threads", threads_, "sieving threads (default: one per core)")
            ->check(CLI::Range(1u, 1024u));
    }
    int run(CommandContext& ctx) override {
        FactorInputs in;
        in.number = resolveOperand(n_, ctx.host);
        in.extensivePollard = !quickRho_;
        in.skipRho = noRho_;
        in.useEcm = !noEcm_;
        in.ecmLevel = ecmLevel_;
        in.threads = threads_;
        // The window's folder, so both front ends find each other's saved states.
        if (const auto folder = AppDataFolder()) in.dataFolder = *folder;
        return RunFactorAction(ctx, in);
    }

private:
    std::string n_;
    bool quickRho_ = false, noRho_ = false, noEcm_ = false;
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
    if (r.refused) {
        // The window ends silently on a floating operand; a shell user gets a reason.
        std::string operand = in.number;
        if (CheckOperand(operand, ctx.state.NumberBase()) == okFloat)
            ctx.host.showMessage("An integer is required");
        return ExitMessage;
    }
    std::vector<std::string> lines{plainLines(r.report)};
    if (!r.timeText.empty()) lines.push_back("Time: " + r.timeText);
    printBoxes(ctx.out, lines);
    return r.completed ? ExitOk : ExitMessage;
}

} // namespace qz::cli
