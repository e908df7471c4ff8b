// The factorization driver: passes of small factors, powers, rho and the sieve on the cofactor,
// the running report, the resume of a saved sieve state, and the final factor line.
#include "FactorizeNumber.h"

#include "AppFolders.h"
#include "EcmStage.h"
#include "EngineError.h"
#include "Messages.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "PollardRho.h"
#include "PrimalityTest.h"
#include "SIQSMain.h"
#include "SieveSpeed.h"
#include "gmpUnit.h"
#include "squfofUnit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace qz {

namespace {

constexpr const char* CRLF = "\r\n";
constexpr const char* TextUnreadable = "Internal Error #FACT1";

constexpr const char* MethodSmall = "***Looking for Small Factors and Powers***";
constexpr const char* MethodQuickRho = "***Using Pollard-Rho***";
constexpr const char* MethodEcm = "***Using ECM***";
constexpr const char* MethodEcmResuming = "***Using ECM (Resuming)***";
constexpr const char* MethodSiqs = "***Using SIQS Method***";
constexpr const char* MethodSiqsResuming = "***Using SIQS Method (Resuming)***";
constexpr const char* NoteCrashedRun = "Resuming an interrupted sieve run";
constexpr const char* NoteEcmWorkersLost =
    "ECM: the worker processes ended unexpectedly; going on without ECM";
constexpr const char* NotePastSieveLimit =
    "Past the sieve's limit of 130 digits: only ECM can split this number";
constexpr const char* NoteEcmRefused =
    "ECM: GMP-ECM cannot run its curves on this number; going on without ECM";
constexpr const char* LineTooLongToTest =
    "Primality testing was going to take too long. Aborting...";
constexpr const char* LineRemainderTooLong =
    "Too long, Quanzo+ will not check primality of remaining";
constexpr const char* LineEnd = "End of Factorization\r\n";
constexpr const char* FoundHeader = "Factors found so far...";
constexpr const char* NotFactoredMark = " (not factored)";

constexpr std::size_t SiqsMaxDigits = 130;
// Below this the sieve's factor base is too small to work with; such numbers are split by
// SQUFOF or rho, which take milliseconds there.
constexpr std::size_t SiqsMinDigits = 25;
// An ECM budget smaller than this buys nothing but the cost of starting the workers (a few
// hundredths of a second: at 60 digits on two cores a budget of 0.034 s cost 0.07 s).
constexpr double MinEcmSeconds = 0.1;
constexpr const char* MsgMeasuringSieve = "Measuring the sieve's speed on this machine";

// The sieve reports as often as it likes; the box is rewritten at most this often.
constexpr std::chrono::milliseconds ReportInterval{100};

std::string decimalOf(const Mpz& z) {
    return IntToText(z, 10);
}

void readDecimal(Mpz& z, const std::string& text) {
    ReadInt(z, text, 10, TextUnreadable);
}

// FactHeading: the operand as entered (an expression with its value), its length, the number's
// bits and the entry base.
std::string headingText(const std::string& expression, const std::string& number, long bits,
                        int base) {
    char tail[96];
    std::snprintf(tail, sizeof tail, " (%zu digits, %ld bits, base: %d)", number.size(), bits,
                  base);
    return "Factorization of: " + (expression.empty() ? "" : expression + " = ") + number + tail;
}

// The question before sieving a number of `digits` digits; nothing below 100 digits.
// The "Long number" question for a number of `digits` digits about to be factored, or nothing
// below 100 digits. The times are this machine's predicted sieve times on `threads` threads at
// the two ends of the number's band.
std::optional<std::string> sizeQuestion(std::size_t digits, unsigned threads,
                                        const SieveSpeed& speed) {
    static const std::size_t bands[] = {100, 110, 115, 120, 125, 130};
    if (digits < bands[0] || digits > SiqsMaxDigits) return std::nullopt;
    std::size_t band = 0;
    while (band + 2 < std::size(bands) && digits >= bands[band + 1])
        ++band;
    const std::size_t low = bands[band], high = bands[band + 1];
    return "Numbers with " + std::to_string(low) + " to " + std::to_string(high) +
           " decimal digits may take " +
           TimeRangeText(PredictedSieveSeconds(low, threads, speed),
                         PredictedSieveSeconds(high, threads, speed)) +
           " to factorize. Continue?";
}

// Offers Suspend for the length of one sieve run, and takes it back on every way out.
class SuspendOffer {
public:
    SuspendOffer(const FactorCallbacks& cb, Host& host, bool offered) : cb_(cb), host_(host) {
        if (cb_.enableSuspend) cb_.enableSuspend(offered);
        host_.pump();
    }
    ~SuspendOffer() {
        if (cb_.enableSuspend) cb_.enableSuspend(false);
        host_.pump();
    }
    SuspendOffer(const SuspendOffer&) = delete;
    SuspendOffer& operator=(const SuspendOffer&) = delete;

private:
    const FactorCallbacks& cb_;
    Host& host_;
};

// The host of a run: hands the live time to the front end as the run pumps, and moves the start
// of the run on by whatever a message box or question waited for a person, so that neither the
// time shown nor the time saved with a suspended sieve counts it.
class ClockedHost : public Host {
public:
    ClockedHost(Host& host, const FactorCallbacks& cb) : host_(host), cb_(cb) {}

    // From now on the run's time is now less `startDays` (days since 1970, as NowInDays).
    void start(double& startDays) {
        startDays_ = &startDays;
        tick(true);
    }
    double elapsedDays() const {
        return startDays_ ? std::max(0.0, siqs::NowInDays() - *startDays_) : 0.0;
    }

    void showMessage(const std::string& text) override {
        const Paused paused(*this);
        host_.showMessage(text);
    }
    Answer ask(const std::string& caption, const std::string& text, Buttons buttons) override {
        const Paused paused(*this);
        return host_.ask(caption, text, buttons);
    }
    void setStatus(const std::string& text, TColor colour) override {
        host_.setStatus(text, colour);
    }
    void pump() override {
        host_.pump();
        tick(false);
    }
    void progress(const std::string& text) override { host_.progress(text); }

private:
    using Clock = std::chrono::steady_clock;
    // The label only shows whole seconds; a look a few times a second keeps it on time.
    static constexpr std::chrono::milliseconds TickInterval{100};

    class Paused {
    public:
        explicit Paused(ClockedHost& h) : h_(h), from_(Clock::now()) {}
        ~Paused() {
            if (!h_.startDays_) return;
            const double seconds = std::chrono::duration<double>(Clock::now() - from_).count();
            *h_.startDays_ += seconds / 86400.0;
        }
        Paused(const Paused&) = delete;
        Paused& operator=(const Paused&) = delete;

    private:
        ClockedHost& h_;
        Clock::time_point from_;
    };

    void tick(bool force) {
        if (!startDays_ || !cb_.showTime) return;
        const auto now = Clock::now();
        if (!force && now - lastTick_ < TickInterval) return;
        lastTick_ = now;
        std::string text = ElapsedText(elapsedDays());
        if (text == shown_) return;
        shown_ = std::move(text);
        cb_.showTime(shown_);
    }

    Host& host_;
    const FactorCallbacks& cb_;
    double* startDays_ = nullptr;
    Clock::time_point lastTick_{};
    std::string shown_;
};

// Why a sieve run that was told to suspend saved nothing, if it did not.
enum class SuspendOutcome { None, Saved, WriteFailed, NothingToSave };

class FactorRun {
public:
    FactorRun(const FactorInputs& in, const CalcSettings& s, Host& host, StopFlags& flags,
              const FactorCallbacks& cb)
        : in_(in), savedBase_(s.NumberBase), clock_(host, cb), host_(clock_), flags_(flags),
          cb_(cb) {}

    FactorResult run();

private:
    using Clock = std::chrono::steady_clock;

    void openSieve();
    bool readInput();
    void runPasses();
    // Step 5 of a pass: the pretest and the sieve until lastFactor tests prime or the work
    // stops.
    void splitCofactor();
    void splitNumber(const std::string& n);
    std::string resumedCofactor() const;
    unsigned workers() const;
    // Rho and ECM on the composite `n`, sized to the sieve; true when lastFactor became a
    // proper factor of n.
    bool pretest(const std::string& n);
    bool rhoStep(const std::string& n, double seconds, bool sized);
    bool ecmStep(const std::string& n, const PretestPlan& plan, bool uncapped);
    // This machine's sieve speed on the run's threads, measured first when none is kept and the
    // pretest of a number of `digits` digits is worth the second it takes.
    SieveSpeed sieveSpeed(std::size_t digits);
    // A composite too small for the sieve: SQUFOF, then rho without a limit.
    void splitSmall(const std::string& n);
    void sieveStep(const std::string& n);
    bool sizeCheck(std::size_t digits);
    // The "Long number" question, unless a number of at least `digits` digits was let through.
    bool askLongNumber(std::size_t digits);
    // "Before the sieve: Pollard-Rho 2.0 s, ECM 12.4 s (factors to 23.1 digits covered)"; empty
    // when neither ran in this run.
    std::string pretestSummary() const;
    // The end of a pass: records lastFactor. False when the passes are over.
    bool passTail();
    void finish();

    int timedTest(const std::string& text) {
        // Abort (Ctrl+C) ends a long test at once, as it ends every other stage.
        return timedPrimalityTest(
            text, 3, 10, TimedPrimalityLimit, [this] { host_.pump(); }, &flags_.AbortRequested);
    }
    // Records one more of the prime f, found by `method`; `primality` is the verdict of the
    // test that took it for prime (2 proven, 1 probable, 0 none yet).
    int addFactor(const std::string& f, FactorMethod method, int primality);
    // lastFactor_ and what found it, for the record of the pass.
    void setLastFactor(std::string f, FactorMethod method, int primality = 0) {
        lastFactor_ = std::move(f);
        lastMethod_ = method;
        lastPrimality_ = primality;
    }
    void fillFactors();
    std::vector<std::string> proveFactors();
    std::string inEntryBase(const std::string& decimal) const {
        return IntConvertBase(decimal, 10, savedBase_);
    }

    // The report: showFactoringProgress rebuilds the box from the display texts; urgent
    // refreshes (a new stage) go out at once, the others at most every ReportInterval.
    void showProgress(bool urgent = true);
    void emitReport(bool force);
    void addLine(const std::string& line);

    const FactorInputs& in_;
    const int savedBase_;
    ClockedHost clock_;
    Host& host_;
    StopFlags& flags_;
    const FactorCallbacks& cb_;
    FactorResult result_;

    siqs::TFactorizationState state_;
    std::optional<siqs::TSiqs> siqs_;
    std::string sieveUnavailable_; // why the sieve cannot run (no data folder, no free slot)
    bool crashedRun_ = false;

    std::string number_; // the checked operand as entered
    std::string cofactor_, lastFactor_ = "0";
    FactorMethod lastMethod_ = FactorMethod::Small;
    int lastPrimality_ = 0;
    // What found each recorded factor, and how sure its primality is, by decimal text.
    struct Origin {
        int primality = 0;
        std::vector<FactorMethod> methods;
    };
    std::map<std::string, Origin> origins_;
    bool smallSearch_ = true, tooLong_ = false, foundShown_ = false;
    // Rho has run on a number of this run: every later cofactor divides it, so once is enough.
    bool rhoDone_ = false;
    // The next sieve step resumes the saved state (only the first one of a resumed run).
    bool resumeNext_ = false;
    // The run goes on with curves a suspended run saved; their entry stays until they are done.
    bool ecmResumed_ = false;
    // Those curves were on a piece of the cofactor: the first pass splits that piece.
    std::string ecmPiece_;
    // The saved entry held the divisors of a finished sieve, not yet recorded.
    bool foundResumed_ = false;
    // The curves run so far (they cover every divisor of the number they ran on), the seconds
    // they took, and their status line while they run.
    EcmProgress ecm_;
    double ecmSeconds_ = 0;
    std::string ecmStatus_;
    // Why this run goes on without ECM (its workers died, or the library refused the number);
    // shown under the method line from then on.
    std::string ecmNote_;
    std::string resultText_;
    bool sieveFoundNothing_ = false;
    std::string limitNote_; // shown while ECM works on a number the sieve would refuse
    double rhoSecondsRun_ = 0; // what the pretest did, for the report once the sieve has taken over
    std::size_t acceptedDigits_ = 0; // the "Long number" question was answered Yes for these
    SuspendOutcome suspend_ = SuspendOutcome::None;

    std::string FactHeading, FactMethodLine, FactFoundHeader, FactFoundList;
    std::string box_;
    std::string progressShown_;
    bool reportPending_ = false;
    std::optional<Clock::time_point> lastReport_;
};

int FactorRun::addFactor(const std::string& f, FactorMethod method, int primality) {
    Origin& o = origins_[f];
    o.primality = std::max(o.primality, primality);
    if (std::find(o.methods.begin(), o.methods.end(), method) == o.methods.end())
        o.methods.push_back(method);
    for (siqs::TFactorEntry& e : state_.FactorList) {
        if (e.Text == f) return ++e.Multiplicity;
    }
    state_.FactorList.push_back({f, 1});
    return 1;
}

std::string FactorRun::pretestSummary() const {
    std::string parts;
    char text[160];
    if (rhoSecondsRun_ > 0) {
        std::snprintf(text, sizeof text, "Pollard-Rho %.1f s", rhoSecondsRun_);
        parts = text;
    }
    if (ecmSeconds_ > 0) {
        std::snprintf(text, sizeof text, "%sECM %.1f s (factors to %.1f digits covered%s)",
                      parts.empty() ? "" : ", ", ecmSeconds_, EcmTLevel(ecm_),
                      ecm_.PMinus1Done ? ", P-1 done" : "");
        parts += text;
    }
    return parts.empty() ? parts : "Before the sieve: " + parts;
}

void FactorRun::showProgress(bool urgent) {
    box_ = FactHeading + CRLF + CRLF;
    if (!FactMethodLine.empty()) box_ += FactMethodLine + CRLF + CRLF;
    if (FactMethodLine.rfind(MethodSiqs, 0) == 0 || FactMethodLine.rfind(MethodSiqsResuming, 0) == 0)
        if (const std::string done = pretestSummary(); !done.empty()) box_ += done + CRLF;
    if (!ecmNote_.empty()) box_ += ecmNote_ + CRLF;
    if (!limitNote_.empty() && !ecmStatus_.empty()) box_ += limitNote_ + CRLF;
    const std::string& status = !ecmStatus_.empty() ? ecmStatus_
                                : siqs_             ? siqs_->SieveStatus
                                                    : std::string();
    if (!status.empty()) box_ += status + CRLF;
    if (!FactFoundHeader.empty()) box_ += FactFoundHeader + CRLF;
    if (!FactFoundList.empty()) box_ += FactFoundList + CRLF;
    emitReport(urgent);

    std::string line = FactMethodLine;
    if (!status.empty()) line += (line.empty() ? "" : "  ") + status;
    if (!line.empty() && line != progressShown_) {
        progressShown_ = line;
        host_.progress(line);
    }
    host_.pump();
}

void FactorRun::emitReport(bool force) {
    const auto now = Clock::now();
    if (!force && lastReport_ && now - *lastReport_ < ReportInterval) {
        reportPending_ = true;
        return;
    }
    reportPending_ = false;
    lastReport_ = now;
    if (cb_.showReport) cb_.showReport(box_);
}

void FactorRun::addLine(const std::string& line) {
    box_ += line + CRLF;
    emitReport(false);
}

void FactorRun::openSieve() {
    if (in_.dataFolder.empty()) {
        sieveUnavailable_ = MsgNoAppDataFolder;
        return;
    }
    siqs_.emplace(in_.dataFolder, flags_, state_);
    siqs_->Threads = in_.threads;
    siqs_->Source = in_.relationSource;
    siqs_->Pump = [this] {
        host_.pump();
        if (reportPending_ && (!lastReport_ || Clock::now() - *lastReport_ >= ReportInterval))
            emitReport(true);
    };
    siqs_->OnStatus = [this] { showProgress(false); };
    try {
        siqs_->SiqsPrepare();
    } catch (const EngineError& e) {
        // Only a number that reaches the sieve needs a slot; the rest of the run goes on.
        sieveUnavailable_ = e.what();
    }
}

bool FactorRun::readInput() {
    number_ = in_.number;
    if (CheckIntegerOperandShown(number_, savedBase_, host_, &result_.input) != okInteger)
        return false;
    if (IntCompare(number_, "0", savedBase_) <= 0) {
        host_.showMessage(MsgInvalidValue);
        return false;
    }
    cofactor_ = IntConvertBase(number_, savedBase_, 10);
    state_.FactorTarget = cofactor_;
    return true;
}

FactorResult FactorRun::run() {
    WorkingStatus status(host_);
    openSieve();
    if (!readInput()) {
        result_.refused = true;
        result_.input.clear();
        return result_;
    }

    double elapsed = 0;
    if (siqs_) {
        // Also when no free slot could be had: a saved state of this number has a slot of its
        // own, and is resumed rather than worked on afresh past it.
        std::optional<siqs::TResumeState> saved;
        try {
            saved = siqs_->readResumeState(cofactor_);
        } catch (const EngineError& e) {
            // Saved states that cannot be looked at: only a number that reaches the sieve
            // needs them, and it must not start afresh over them.
            if (sieveUnavailable_.empty()) sieveUnavailable_ = e.what();
        }
        if (saved) {
            sieveUnavailable_.clear();
            for (const siqs::TFactorEntry& e : saved->Factors)
                for (std::int32_t k = 0; k < e.Multiplicity; ++k)
                    addFactor(e.Text, FactorMethod::Resumed, 0);
            state_.SievedNumber = saved->SievedNumber;
            if (saved->Ecm) {
                // Curves stopped by Suspend: they go on from where they were.
                ecm_ = ParseEcmProgress(*saved->Ecm).value_or(EcmProgress{});
                ecmResumed_ = true;
            } else if (!saved->Found.empty()) {
                // A sieve that had finished: its divisors wait in the sieve's pending list, and
                // the passes record them and go on with what is left.
                foundResumed_ = true;
            } else {
                state_.ResumeSieve = true;
            }
            elapsed = saved->ElapsedDays;
            crashedRun_ = saved->Crashed;
        }
    }
    FactHeading = headingText(result_.input, number_, IntBitLength(cofactor_, 10), savedBase_);
    showProgress();
    state_.FactorStartTime = siqs::NowInDays() - elapsed;
    clock_.start(state_.FactorStartTime);
    result_.number = number_;

    if (cofactor_ == "1") {
        // GMP calls 1 composite; it has no prime factors to find.
        addLine("1 has no prime factors");
        result_.completed = true;
    } else {
        const int t = timedTest(cofactor_);
        if (t == PrimalityGaveUp) {
            addLine(LineTooLongToTest);
            result_.stopLine = LineTooLongToTest;
            result_.unfactored = number_;
            result_.factorLine = number_ + NotFactoredMark;
        } else if (t == PrimalityStopped) {
            // Stopped before any pass: saved work is left as it was.
            if (state_.ResumeSieve || ecmResumed_) cofactor_ = resumedCofactor();
            result_.stopLine = "INTERRUPTED";
            resultText_ += result_.stopLine + CRLF;
            finish();
        } else if (t >= 1) {
            addLine(number_ + " is prime.");
            result_.completed = true;
            bool proven = t == 2;
            if (!proven) {
                const FactorProofOutcome p =
                    ProveFactors({{cofactor_, number_}}, in_.prove, flags_, host_);
                proven = p.proven[0];
                for (const std::string& l : p.lines)
                    addLine(l);
            }
            result_.factors.push_back({number_, 1, proven, {FactorMethod::Prime}});
            result_.factorLine = number_;
        } else {
            if (state_.ResumeSieve || ecmResumed_ || foundResumed_) {
                cofactor_ = resumedCofactor();
                resumeNext_ = state_.ResumeSieve;
                // The run that saved the entry was past rho.
                rhoDone_ = ecmResumed_ || foundResumed_;
                // Curves on a piece of the cofactor go on on that piece, the rest kept.
                if (ecmResumed_ && state_.SievedNumber != cofactor_)
                    ecmPiece_ = state_.SievedNumber;
            }
            runPasses();
            // Curves resumed from a saved entry that had nothing left to do leave it behind.
            if (siqs_ && !result_.suspended) siqs_->EcmStateDone();
            if (siqs_ && result_.completed) siqs_->FactorsRecorded("1");
            finish();
        }
    }
    if (result_.timeText.empty()) result_.seconds = clock_.elapsedDays() * 86400.0;
    addLine(LineEnd);
    emitReport(true);
    result_.report = box_;
    return result_;
}

void FactorRun::runPasses() {
    for (;;) {
        bool split = true;
        if (!ecmPiece_.empty()) {
            // The piece the saved curves were on, as the run that saved them had it.
            std::string piece;
            piece.swap(ecmPiece_);
            splitNumber(piece);
            split = false;
        } else if (!resumeNext_) {
            FactMethodLine = MethodSmall;
            showProgress();
            if (lastFactor_ != "0") split = notProperDivisor(cofactor_, lastFactor_);
            if (smallSearch_ && split) {
                std::string f = findSmallFactor(cofactor_, &flags_.AbortRequested);
                if (!f.empty()) {
                    // The smallest divisor above 1 is prime.
                    setLastFactor(std::move(f), FactorMethod::Small, 2);
                    split = false;
                } else {
                    smallSearch_ = false;
                }
            }
            if (split && !flags_.AbortRequested) {
                std::string root = perfectPowerRoot(cofactor_);
                if (!root.empty()) {
                    for (std::string r; !(r = perfectPowerRoot(root)).empty();)
                        root = r;
                    const int t = timedTest(root);
                    setLastFactor(root, FactorMethod::Power, t >= PrimalityGaveUp ? 0 : t);
                    if (t == PrimalityGaveUp) tooLong_ = true;
                    // A composite root is split like any cofactor: the pretest, then the sieve
                    // of the root itself.
                    if (t == 0) splitNumber(root);
                    split = false;
                }
            }
        }
        if (split && !tooLong_ && !flags_.AbortRequested) splitCofactor();
        if (!passTail()) return;
        host_.pump();
    }
}

void FactorRun::splitCofactor() {
    splitNumber(cofactor_);
}

void FactorRun::splitNumber(const std::string& n) {
    lastFactor_ = n;
    std::string target = n; // the composite being split
    for (;;) {
        if (siqs_ && !siqs_->PendingFactors.empty()) {
            // Divisors an earlier sieve run found come first; they need no new search.
            sieveStep(target);
        } else if (resumeNext_) {
            resumeNext_ = false;
            sieveStep(state_.SievedNumber);
        } else if (!pretest(target)) {
            if (flags_.AbortRequested) return;
            if (target.size() < SiqsMinDigits)
                splitSmall(target);
            else
                sieveStep(target);
        }
        // A stop wins over the test: the text may be a marker, not a number.
        if (flags_.AbortRequested || sieveFoundNothing_) return;
        const int t = timedTest(lastFactor_);
        if (t == PrimalityStopped) return;
        if (t == PrimalityGaveUp) {
            tooLong_ = true;
            return;
        }
        if (t >= 1) {
            lastPrimality_ = t;
            return;
        }
        target = lastFactor_;
    }
}

std::string FactorRun::resumedCofactor() const {
    // What is left of the number once the saved factors are divided out; the saved sieve
    // number divides it (it may be a root of a power, or a factor of a factor). The number is
    // the cofactor the run started with: FactorTarget is gone when a finished sieve's divisors
    // were resumed.
    Mpz n, f, sieved;
    readDecimal(n, cofactor_);
    for (const siqs::TFactorEntry& e : state_.FactorList) {
        readDecimal(f, e.Text);
        for (std::int32_t k = 0; k < e.Multiplicity; ++k) {
            if (mpz_cmp_ui(f, 1) <= 0 || !mpz_divisible_p(n, f)) return state_.SievedNumber;
            mpz_divexact(n, n, f);
        }
    }
    readDecimal(sieved, state_.SievedNumber);
    if (mpz_sgn(sieved) <= 0 || !mpz_divisible_p(n, sieved)) return state_.SievedNumber;
    return decimalOf(n);
}

unsigned FactorRun::workers() const {
    return in_.threads ? in_.threads : std::max(1u, std::thread::hardware_concurrency());
}

bool FactorRun::pretest(const std::string& n) {
    if (state_.ResumeSieve || n.size() < SiqsMinDigits) return false;
    // Asked before the curves, not after them: a person who starts a long run and walks away
    // comes back to a run under way, not to a question.
    if (!askLongNumber(n.size())) return false;
    const PretestPlan plan = PlanPretest(sieveSpeed(n.size()), n.size(), workers(),
                                         in_.extensivePollard, in_.useEcm, in_.ecmLevel);
    if (!in_.skipRho && !rhoDone_) {
        if (rhoStep(n, plan.RhoSeconds, in_.extensivePollard)) return true;
        if (flags_.AbortRequested) return false;
    }
    // Past the sieve's limit there is no sieve time to weigh the curves against.
    return in_.useEcm && ecmNote_.empty() &&
           ecmStep(n, plan, !plan.EcmCapped || n.size() > SiqsMaxDigits);
}

SieveSpeed FactorRun::sieveSpeed(std::size_t digits) {
    // Below this size the sieve takes about as long as measuring it: a kept measure is used,
    // but none is taken.
    constexpr std::size_t MeasureFromDigits = 70;
    const bool sized = in_.useEcm || (in_.extensivePollard && !in_.skipRho);
    const bool measure = sized && digits >= MeasureFromDigits && digits <= SiqsMaxDigits;
    // The sieve pumps only while a measurement runs: the first call says what is going on.
    bool shown = false;
    const auto pump = [this, &shown] {
        if (!shown) host_.progress(MsgMeasuringSieve);
        shown = true;
        host_.pump();
    };
    return MachineSieveSpeed(in_.dataFolder, workers(), flags_, pump, measure);
}

bool FactorRun::rhoStep(const std::string& n, double seconds, bool sized) {
    if (sized) {
        char line[64];
        std::snprintf(line, sizeof line, "***Trying Pollard-Rho for %d seconds***",
                      static_cast<int>(std::ceil(seconds)));
        FactMethodLine = line;
    } else {
        FactMethodLine = MethodQuickRho;
    }
    showProgress();
    rhoDone_ = true;
    // Rho may run for many minutes (ECM off): Suspend is offered then as in ECM, and what it
    // saves is the curves' empty start, so that a resume goes on past rho. A short look has
    // nothing worth saving; Abort stops it as it stops every stage.
    const bool canSave =
        seconds > QuickRhoSeconds && siqs_ && sieveUnavailable_.empty() && siqs_->CanSuspend();
    std::string r;
    {
        SuspendOffer offer(cb_, host_, canSave);
        const auto started = Clock::now();
        r = launchPollardMultiThread(n, seconds, 10, flags_, host_);
        rhoSecondsRun_ += std::chrono::duration<double>(Clock::now() - started).count();
    }
    if (r == RhoAborted && flags_.SuspendRequested) {
        if (canSave && siqs_->SaveEcmState(n, EcmProgressText(ecm_)))
            suspend_ = SuspendOutcome::Saved;
        else
            suspend_ = canSave ? SuspendOutcome::WriteFailed : SuspendOutcome::NothingToSave;
        return false;
    }
    if (r == RhoTimeLimit || r == RhoAborted) return false;
    setLastFactor(std::move(r), FactorMethod::Rho);
    return true;
}

bool FactorRun::ecmStep(const std::string& n, const PretestPlan& plan, bool uncapped) {
    const EcmProgress goal = EcmGoal(plan.EcmTarget);
    if (EcmTLevel(ecm_) >= EcmTLevel(goal) && ecm_.PMinus1Done) return false;
    std::optional<Clock::time_point> deadline;
    const auto started = Clock::now();
    if (!uncapped) {
        // The curves of every stage of this run share one budget.
        const double left = plan.EcmSeconds - ecmSeconds_;
        if (left < MinEcmSeconds) return false;
        deadline = started +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
    }
    FactMethodLine = ecmResumed_ ? MethodEcmResuming : MethodEcm;
    limitNote_ = n.size() > SiqsMaxDigits ? NotePastSieveLimit : "";
    // The curves' share of the pretest ends at its deadline at the latest: that is their time
    // left, shown beside the level (curves to a goal of their own have none to tell).
    const auto statusNow = [this, &goal, deadline](const EcmProgress& p) {
        std::string text = EcmStatusText(p, goal);
        if (deadline) {
            const auto left = static_cast<long long>(
                std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count()) +
                0.5);
            char more[64];
            std::snprintf(more, sizeof more, ", at most %lldm %02llds left", left / 60, left % 60);
            text += more;
        }
        return text;
    };
    ecmStatus_ = statusNow(ecm_);
    showProgress();

    EcmRequest request;
    request.Number = n;
    // A worker per core: curves are pure arithmetic, more processes only share the cores.
    request.Workers = std::min(workers(), std::max(1u, std::thread::hardware_concurrency()));
    request.Start = ecm_;
    request.Goal = goal;
    request.Deadline = deadline;
    request.Seed = std::random_device{}();
    EcmOutcome out;
    const bool canSave = siqs_ && sieveUnavailable_.empty() && siqs_->CanSuspend();
    try {
        SuspendOffer offer(cb_, host_, canSave);
        out = RunEcm(
            request, flags_, [this] { host_.pump(); },
            [this, &statusNow](const EcmProgress& p) {
                ecmStatus_ = statusNow(p);
                showProgress(false);
            });
    } catch (...) {
        ecmStatus_.clear();
        throw;
    }
    ecmSeconds_ += std::chrono::duration<double>(Clock::now() - started).count();
    ecm_ = out.Progress;
    ecmStatus_.clear();
    if (out.End == EcmEnd::Stopped && flags_.SuspendRequested) {
        if (canSave && siqs_->SaveEcmState(n, EcmProgressText(ecm_)))
            suspend_ = SuspendOutcome::Saved;
        else
            suspend_ = canSave ? SuspendOutcome::WriteFailed : SuspendOutcome::NothingToSave;
        return false;
    }
    if (out.End == EcmEnd::WorkersLost || out.End == EcmEnd::Failed) {
        // What the curves did is kept (a suspension later saves it); the run goes on with the
        // next stage.
        ecmNote_ = out.End == EcmEnd::WorkersLost ? NoteEcmWorkersLost : NoteEcmRefused;
        showProgress();
        return false;
    }
    if (ecmResumed_) {
        ecmResumed_ = false;
        if (siqs_) siqs_->EcmStateDone();
    }
    if (out.End != EcmEnd::Factor) return false;
    setLastFactor(out.Factor, out.FromPMinus1 ? FactorMethod::PMinus1 : FactorMethod::Ecm);
    return true;
}

void FactorRun::splitSmall(const std::string& n) {
    Mpz z;
    readDecimal(z, n);
    if (const std::uint64_t f = siqs::Squfof(z)) {
        setLastFactor(std::to_string(f), FactorMethod::Squfof);
        return;
    }
    // Its smallest factor has at most a dozen digits: rho needs well under a second.
    FactMethodLine = MethodQuickRho;
    showProgress();
    setLastFactor(launchPollardMultiThread(n, 0, 10, flags_, host_), FactorMethod::Rho);
}

bool FactorRun::sizeCheck(std::size_t digits) {
    if (digits > SiqsMaxDigits) {
        host_.showMessage(MsgTooLongForSiqs);
        flags_.AbortRequested = true;
        return false;
    }
    return askLongNumber(digits);
}

bool FactorRun::askLongNumber(std::size_t digits) {
    // One answer covers the number and whatever smaller part of it the run goes on to.
    if (digits <= acceptedDigits_) return true;
    if (const auto question = sizeQuestion(digits, workers(), sieveSpeed(digits))) {
        if (!Proceeds(host_.ask(CaptionLongNumber, *question, Buttons::YesNo))) {
            flags_.AbortRequested = true;
            return false;
        }
    }
    acceptedDigits_ = digits;
    return true;
}

void FactorRun::sieveStep(const std::string& n) {
    FactMethodLine = state_.ResumeSieve ? MethodSiqsResuming : MethodSiqs;
    if (state_.ResumeSieve && crashedRun_) FactMethodLine += std::string(CRLF) + NoteCrashedRun;
    showProgress();
    // The questions are about the number the sieve is about to take, not the one entered.
    // Divisors a finished sieve run left pending are no new sieve run: no questions for them.
    const bool pending = siqs_ && !siqs_->PendingFactors.empty();
    if (!state_.ResumeSieve && !pending && !sizeCheck(n.size())) return;
    // An abort skips the whole step: whatever rho returned is no number to sieve.
    if (flags_.AbortRequested) return;
    if (!sieveUnavailable_.empty()) {
        host_.showMessage(sieveUnavailable_);
        flags_.AbortRequested = true;
        return;
    }
    setLastFactor(n, FactorMethod::Siqs);
    if (!siqs_->PendingFactors.empty()) {
        lastFactor_ = siqs_->SiqsNextFactor();
    } else {
        {
            SuspendOffer offer(cb_, host_, siqs_->CanSuspend());
            state_.SievedNumber = lastFactor_;
            const std::size_t digits = lastFactor_.size();
            const bool whole = !state_.ResumeSieve && !in_.relationSource;
            const auto started = Clock::now();
            lastFactor_ = siqs_->SiqsFactor(lastFactor_);
            // A whole run tells the kept sieve speed how fast this machine sieves in practice.
            if (whole && !flags_.AbortRequested && lastFactor_ != RhoTimeLimit)
                RecordSieveRun(in_.dataFolder, digits, workers(),
                               std::chrono::duration<double>(Clock::now() - started).count());
        }
        if (flags_.AbortRequested && flags_.SuspendRequested) {
            if (siqs_->LastSuspendSaved())
                suspend_ = SuspendOutcome::Saved;
            else
                suspend_ = siqs_->CanSuspend() ? SuspendOutcome::WriteFailed
                                               : SuspendOutcome::NothingToSave;
        }
    }
    if (lastFactor_ == RhoTimeLimit && !flags_.AbortRequested) sieveFoundNothing_ = true;
    showProgress(false);
}

bool FactorRun::passTail() {
    if (tooLong_) {
        result_.stopLine = LineTooLongToTest;
        resultText_ += result_.stopLine + CRLF;
        return false;
    }
    if (flags_.AbortRequested) {
        if (!flags_.SuspendRequested) {
            result_.stopLine = "INTERRUPTED";
        } else if (suspend_ == SuspendOutcome::Saved) {
            result_.stopLine = "SUSPENDED";
            result_.suspended = true;
        } else if (suspend_ == SuspendOutcome::WriteFailed) {
            result_.stopLine = "INTERRUPTED: suspending failed, the sieve state could not be "
                               "written to vedavozude.ini";
        } else {
            result_.stopLine = "INTERRUPTED: nothing was saved, this stage of the factorization "
                               "cannot be resumed";
        }
        resultText_ += result_.stopLine + CRLF;
        return false;
    }
    if (sieveFoundNothing_) {
        result_.stopLine = "The sieve found no factor of " + inEntryBase(cofactor_);
        addLine(result_.stopLine);
        return false;
    }
    // Only a factor of the cofactor is recorded (a pending factor of an earlier sieve run may
    // have been divided out already); the next pass looks again.
    Mpz n, f, q;
    readDecimal(n, cofactor_);
    readDecimal(f, lastFactor_);
    if (mpz_cmp_ui(f, 1) <= 0 || !mpz_divisible_p(n, f)) return true;

    if (!foundShown_) {
        FactFoundHeader = FoundHeader;
        showProgress(false);
        foundShown_ = true;
    }
    if (addFactor(lastFactor_, lastMethod_, lastPrimality_) == 1) {
        FactFoundList = TrimText(FactFoundList + "  " + inEntryBase(lastFactor_));
        showProgress(false);
    }
    mpz_divexact(q, n, f);
    cofactor_ = decimalOf(q);
    if (siqs_) siqs_->FactorsRecorded(cofactor_);
    if (cofactor_ == "1") {
        result_.completed = true;
        return false;
    }
    if (notProperDivisor(cofactor_, lastFactor_)) {
        const int t = timedTest(cofactor_);
        if (t == PrimalityStopped) {
            result_.stopLine = "INTERRUPTED";
            resultText_ += result_.stopLine + CRLF;
            return false;
        }
        if (t == PrimalityGaveUp) {
            result_.stopLine = LineRemainderTooLong;
            addLine(LineRemainderTooLong);
            return false;
        }
        if (t >= 1) {
            // Prime once the factor that split it off is divided out.
            addFactor(cofactor_, lastMethod_, t);
            result_.completed = true;
            return false;
        }
    }
    return true;
}

std::vector<std::string> FactorRun::proveFactors() {
    // A run that was stopped has been told to stop, not to start proofs.
    if (flags_.AbortRequested) return {};
    std::vector<FactorToProve> open;
    for (const siqs::TFactorEntry& e : state_.FactorList) {
        Origin& o = origins_[e.Text];
        // Factors read back from a saved state were only ever probable primes to this run.
        if (o.primality == 0) o.primality = timedTest(e.Text) == 2 ? 2 : 1;
        if (o.primality != 2) open.push_back({e.Text, inEntryBase(e.Text)});
    }
    if (open.empty()) return {};
    const FactorProofOutcome p = ProveFactors(open, in_.prove, flags_, host_);
    for (std::size_t i = 0; i < open.size(); ++i)
        if (p.proven[i]) origins_[open[i].decimal].primality = 2;
    return p.lines;
}

void FactorRun::finish() {
    // The proofs are part of the run's time; their lines come before the factors.
    const std::vector<std::string> proofLines = proveFactors();
    const double days = clock_.elapsedDays();
    result_.timeText = ElapsedText(days);
    result_.seconds = days * 86400.0;
    auto& list = state_.FactorList;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.Text.size() != b.Text.size()) return a.Text.size() < b.Text.size();
        return a.Text < b.Text;
    });
    for (const std::string& l : proofLines)
        addLine(l);
    addLine("Factors:");
    std::string line;
    for (const siqs::TFactorEntry& e : list) {
        if (!line.empty()) line += " x ";
        line += inEntryBase(e.Text);
        if (e.Multiplicity > 1) {
            line += '^';
            line += inEntryBase(std::to_string(e.Multiplicity));
        }
    }
    // Whatever stopped the work, the part still to factor is shown, so that an unfinished line
    // never reads as a complete factorization.
    if (!result_.completed && cofactor_ != "1" && !cofactor_.empty()) {
        if (!line.empty()) line += " x ";
        result_.unfactored = inEntryBase(cofactor_);
        line += result_.unfactored + NotFactoredMark;
    }
    result_.factorLine = line;
    addLine(resultText_ + line);
    fillFactors();
}

void FactorRun::fillFactors() {
    for (const siqs::TFactorEntry& e : state_.FactorList) {
        Origin& o = origins_[e.Text];
        // Factors read back from a saved state were only ever probable primes to this run.
        if (o.primality == 0) o.primality = timedTest(e.Text) == 2 ? 2 : 1;
        result_.factors.push_back(
            {inEntryBase(e.Text), e.Multiplicity, o.primality == 2, o.methods});
    }
}

} // namespace

std::string findSmallFactor(const std::string& n, const std::atomic<bool>* abortRequested) {
    Mpz z;
    readDecimal(z, n);
    for (unsigned long p : {2UL, 3UL, 5UL}) {
        if (mpz_cmp_ui(z, p) > 0 && mpz_divisible_ui_p(z, p)) return std::to_string(p);
    }
    constexpr unsigned long Limit = 131071;
    for (unsigned long i = 7; i <= Limit; i += 2) {
        // A number of millions of digits takes a while here; let Abort reach it.
        if ((i & 0xFFF) == 1 && abortRequested && abortRequested->load()) break;
        if (i % 3 == 0 || i % 5 == 0) continue;
        if (mpz_cmp_ui(z, i) <= 0) break;
        if (mpz_divisible_ui_p(z, i)) return std::to_string(i);
    }
    return {};
}

namespace {

bool isSmallPrime(std::uint64_t k) {
    if (k < 2) return false;
    for (std::uint64_t d = 2; d * d <= k; ++d)
        if (k % d == 0) return false;
    return true;
}

__extension__ typedef unsigned __int128 U128;

std::uint64_t powMod(std::uint64_t a, std::uint64_t e, std::uint64_t q) {
    std::uint64_t r = 1 % q;
    a %= q;
    for (; e; e >>= 1) {
        if (e & 1) r = static_cast<std::uint64_t>(U128(r) * a % q);
        a = static_cast<std::uint64_t>(U128(a) * a % q);
    }
    return r;
}

// True when z is surely no k-th power (k prime): modulo a prime q = 1 (mod k) a k-th power is 0
// or has (q-1)/k-th power 1, and only one nonzero residue in k is a k-th power. A few such q rule
// out nearly every k for the cost of a remainder each, where a root costs products of z's size.
bool ruledOutAsPower(mpz_srcptr z, std::uint64_t k) {
    int tried = 0;
    for (std::uint64_t q = 2 * k + 1; tried < 3; q += 2 * k) {
        if (!isSmallPrime(q)) continue;
        const std::uint64_t a = mpz_fdiv_ui(z, q);
        if (a == 0) continue;
        if (powMod(a, (q - 1) / k, q) != 1) return true;
        ++tried;
    }
    return false;
}

} // namespace

std::string perfectPowerRoot(const std::string& n) {
    Mpz z, root;
    readDecimal(z, n);
    if (mpz_cmp_ui(z, 1) <= 0 || !mpz_perfect_power_p(z)) return {};
    // z = r^e with e > 1: the smallest prime factor of e is the first exponent with an exact
    // root, and e is at most log2 z. Small exponents are tried as they are.
    const std::uint64_t bits = mpz_sizeinbase(z, 2);
    for (std::uint64_t k = 2; k <= bits; ++k) {
        if (!isSmallPrime(k)) continue;
        if (k > 47 && ruledOutAsPower(z, k)) continue;
        if (mpz_root(root, z, static_cast<unsigned long>(k)) != 0) return decimalOf(root);
    }
    return {};
}

bool notProperDivisor(const std::string& n, const std::string& f) {
    if (n == f) return true;
    Mpz a, b;
    readDecimal(a, n);
    readDecimal(b, f);
    if (mpz_sgn(b) == 0) throw EngineError(TextUnreadable);
    return !mpz_divisible_p(a, b);
}

// "2 to 9 minutes", "40 minutes to 3 hours": a range of times in the largest unit each fits,
// the lower end rounded down and the upper one up.
std::string TimeRangeText(double low, double high) {
    struct Unit {
        const char* name;
        double seconds;
        double upTo; // the largest count before the next unit reads better
    };
    static const Unit units[] = {{"seconds", 1, 90},
                                 {"minutes", 60, 90},
                                 {"hours", 3600, 36},
                                 {"days", 86400, 14},
                                 {"weeks", 7 * 86400.0, 8},
                                 {"months", 30.44 * 86400, 18},
                                 {"years", 365.25 * 86400, 1e300}};
    const auto unitOf = [&](double seconds) -> const Unit& {
        for (const Unit& u : units)
            if (seconds < u.upTo * u.seconds) return u;
        return units[std::size(units) - 1];
    };
    high = std::max(high, low);
    const Unit& lu = unitOf(low);
    const Unit& hu = unitOf(high);
    const long lowCount = std::max(1L, static_cast<long>(std::floor(low / lu.seconds)));
    const long highCount =
        std::max(&lu == &hu ? lowCount + 1 : 1L, static_cast<long>(std::ceil(high / hu.seconds)));
    if (&lu == &hu)
        return std::to_string(lowCount) + " to " + std::to_string(highCount) + " " + hu.name;
    const auto counted = [](long count, const Unit& u) {
        std::string name = u.name;
        if (count == 1) name.pop_back(); // "1 minute"
        return std::to_string(count) + " " + name;
    };
    return counted(lowCount, lu) + " to " + counted(highCount, hu);
}

std::string ElapsedText(double days) {
    if (!(days > 0)) days = 0;
    const double whole = std::floor(days);
    // Milliseconds of the day's fraction, the seconds truncated as a clock shows them.
    long long ms = std::llround((days - whole) * 86400000.0);
    if (ms >= 86400000) ms = 86399999;
    char text[96];
    std::snprintf(text, sizeof text, "%.0fd %lldh %lldm %llds ", whole, ms / 3600000,
                  ms / 60000 % 60, ms / 1000 % 60);
    return text;
}

const char* FactorMethodName(FactorMethod m) {
    switch (m) {
    case FactorMethod::Small:
        return "small";
    case FactorMethod::Power:
        return "power";
    case FactorMethod::Rho:
        return "rho";
    case FactorMethod::PMinus1:
        return "p-1";
    case FactorMethod::Ecm:
        return "ecm";
    case FactorMethod::Siqs:
        return "siqs";
    case FactorMethod::Squfof:
        return "squfof";
    case FactorMethod::Prime:
        return "prime";
    case FactorMethod::Resumed:
        return "resumed";
    }
    return "unknown";
}

int RhoSecondsFor(std::size_t digits) {
    struct Step {
        std::size_t below;
        int seconds;
    };
    static constexpr Step steps[] = {{50, 5},   {60, 8},   {65, 12},  {70, 20},   {75, 60},
                                     {80, 120}, {85, 180}, {90, 300}, {100, 600}, {111, 1200}};
    for (const Step& s : steps)
        if (digits < s.below) return s.seconds;
    return 1795;
}

FactorResult FactorizeNumber(const FactorInputs& in, const CalcSettings& s, Host& host,
                             StopFlags& flags, const FactorCallbacks& callbacks) {
    FactorRun run(in, s, host, flags, callbacks);
    return run.run();
}

} // namespace qz
