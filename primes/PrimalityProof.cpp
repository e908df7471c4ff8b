// Primality proofs in a worker process: the worker's side (PARI's session behind a socket) and
// the calculator's (start, ask, follow, stop).
//
// A worker is this same program started again with a flag; a constructor turns it into a worker
// before main runs (as the ECM stage's workers are made: a fork of a threaded process could
// inherit another thread's allocator lock, so the worker starts from a fresh image). It reads
// jobs from descriptor 3 and answers each one; while it proves, it also reports each step.
#include "PrimalityProof.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "PariProver.h"
#include "PrimeCertificate.h"
#include "SelfWorker.h"
#include "bpsw.h"
#include "gmpUnit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WorkerFlag = "--quanzop-proof-worker";
constexpr const char* MsgNoWorker = "Cannot start the primality proof (no worker process)";
constexpr const char* MsgWorkerDied = "the proof's worker process ended unexpectedly";
constexpr int PollMs = 50;

enum JobKind : std::uint32_t { JobProve = 1, JobCheck = 2 };
struct JobHeader {
    std::uint32_t Kind;
    std::uint32_t Length; // bytes of text that follow
};
enum MessageKind : std::uint32_t { MessageStep = 1, MessageAnswer = 2 };
struct MessageHeader {
    std::uint32_t Kind;
    std::int32_t Status; // PariStatus, with MessageAnswer
    std::int64_t A;      // the step, or the certificate's steps
    std::int64_t B;      // the step's bits
    std::uint32_t Length;
};

bool sendMessage(int fd, MessageKind kind, int status, long a, long b, const std::string& text) {
    const MessageHeader h{kind, status, a, b, static_cast<std::uint32_t>(text.size())};
    return SendAll(fd, &h, sizeof h) && SendAll(fd, text.data(), text.size());
}

// The body of a worker: one job at a time until the socket closes. Never returns.
[[noreturn]] void workerMain(int fd, std::size_t stackLimit) {
    PariSession session(stackLimit);
    for (;;) {
        JobHeader job{};
        if (!ReceiveAll(fd, &job, sizeof job)) _exit(0);
        std::string text(job.Length, '\0');
        if (!ReceiveAll(fd, text.data(), text.size())) _exit(0);
        PariAnswer a;
        if (job.Kind == JobProve) {
            a = session.prove(text, [fd](long step, long bits) {
                if (!sendMessage(fd, MessageStep, 0, step, bits, {})) _exit(0);
            });
        } else {
            std::string error;
            if (const auto cert = ParseCertificate(text, error)) {
                a = session.check(*cert);
            } else {
                a.status = PariStatus::Invalid;
                a.text = error;
            }
        }
        if (!sendMessage(fd, MessageAnswer, static_cast<int>(a.status), a.steps, 0, a.text))
            _exit(0);
    }
}

// Runs before main in every program that links the prover; a worker never returns from it. Its
// first message is the stack ceiling for PARI.
__attribute__((constructor, used)) void ProofWorkerEntry(int argc, char** argv, char**) {
    const int fd = AcceptSelfWorker(argc, argv, WorkerFlag);
    if (fd < 0) return;
    std::uint64_t limit = 0;
    if (!ReceiveAll(fd, &limit, sizeof limit) || limit == 0) _exit(0);
    workerMain(fd, static_cast<std::size_t>(limit));
}

// True for a decimal text without sign or leading zeros.
bool isPositiveDecimal(const std::string& n) {
    if (n.empty() || n[0] == '0') return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace

struct PrimalityProver::Worker {
    SelfWorkerProcess Process;
    ~Worker() { StopSelfWorker(Process); }
};

std::size_t DefaultProofStackLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    constexpr std::size_t Most = std::size_t(4) << 30;
    constexpr std::size_t Least = std::size_t(256) << 20;
    if (pages <= 0 || pageSize <= 0) return Least;
    const std::size_t quarter = std::size_t(pages) / 4 * std::size_t(pageSize);
    return std::clamp(quarter, Least, Most);
}

PrimalityProver::PrimalityProver(std::size_t stackLimit)
    : stackLimit_(std::max<std::size_t>(stackLimit, 1 << 20)) {}

PrimalityProver::~PrimalityProver() = default;

pid_t PrimalityProver::WorkerPid() const {
    return worker_ ? worker_->Process.Pid : 0;
}

namespace {

// Starts a worker (this program again, SelfWorker.h) and hands it the stack ceiling. (A
// template, so that the prover's members can hand it their private Worker.)
template <class W> std::unique_ptr<W> spawnWorker(std::size_t stackLimit) {
    std::optional<SelfWorkerProcess> p = SpawnSelfWorker(WorkerFlag);
    if (!p) throw EngineError(MsgNoWorker);
    auto w = std::make_unique<W>();
    w->Process = *p;
    const std::uint64_t limit = stackLimit;
    if (!SendAll(w->Process.Fd, &limit, sizeof limit)) throw EngineError(MsgNoWorker);
    return w;
}
} // namespace

namespace {

struct JobAnswer {
    PariStatus Status = PariStatus::Error;
    long Steps = 0;
    std::string Text;
};
enum class Waited { Answered, Stopped, Lost };

// Hands the worker on `fd` one job and waits for its answer: each step it reports goes to
// `onStep`, and `between` runs after every wait of up to PollMs (and every step). Stopped as soon
// as AbortRequested is seen; Lost when the worker is gone. The caller kills the worker on both.
Waited runJob(int fd, JobKind kind, const std::string& text, const StopFlags& flags,
              const std::function<void(long, long)>& onStep, const std::function<void()>& between,
              JobAnswer& answer) {
    const JobHeader job{kind, static_cast<std::uint32_t>(text.size())};
    if (!SendAll(fd, &job, sizeof job) || !SendAll(fd, text.data(), text.size()))
        return Waited::Lost;
    for (;;) {
        if (flags.AbortRequested) return Waited::Stopped;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, PollMs);
        if (ready < 0 && errno != EINTR) return Waited::Lost;
        if (ready > 0) {
            MessageHeader h{};
            if (!ReceiveAll(fd, &h, sizeof h)) return Waited::Lost;
            std::string body(h.Length, '\0');
            if (!ReceiveAll(fd, body.data(), body.size())) return Waited::Lost;
            if (h.Kind == MessageAnswer) {
                answer = {static_cast<PariStatus>(h.Status), long(h.A), std::move(body)};
                return Waited::Answered;
            }
            if (onStep) onStep(long(h.A), long(h.B));
        }
        if (between) between();
    }
}

} // namespace

ProofResult PrimalityProver::Prove(const std::string& n, const StopFlags& flags,
                                   const std::function<void()>& pump,
                                   const std::function<void(const ProofProgress&)>& onProgress) {
    if (!isPositiveDecimal(n)) throw EngineError("Internal Error #PP1");
    const auto started = Clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - started).count();
    };
    ProofResult r;
    if (flags.AbortRequested) {
        r.verdict = ProofVerdict::Stopped;
        return r;
    }
    Mpz z;
    mpz_set_str(z, n.c_str(), 10);
    if (mpz_sizeinbase(z, 2) <= 64) {
        // No pseudoprime of Baillie-PSW's kind lies below 2^64: its verdict is the proof.
        const bool prime = bpswIsPrime(z);
        r.verdict = prime ? ProofVerdict::Proven : ProofVerdict::Composite;
        if (prime) r.certificate = SmallPrimeCertificate(n);
        r.seconds = elapsed();
        return r;
    }

    if (!worker_) worker_ = spawnWorker<Worker>(stackLimit_);
    ProofProgress progress;
    progress.TopBits = long(mpz_sizeinbase(z, 2));
    progress.Bits = progress.TopBits;
    bool moved = false;
    auto lastShown = Clock::time_point{};
    const auto onStep = [&](long step, long bits) {
        // The search goes down; once a step is bigger than the one before, the curves are
        // being built back up.
        if (bits > progress.Bits && progress.Step > 0) progress.BuildingCurves = true;
        progress.Step = step;
        progress.Bits = bits;
        moved = true;
    };
    const auto between = [&] {
        if (onProgress && (moved || Clock::now() - lastShown >= std::chrono::milliseconds(250))) {
            lastShown = Clock::now();
            progress.Seconds = elapsed();
            onProgress(progress);
        }
        moved = false;
        if (pump) pump();
    };
    JobAnswer a;
    const Waited w = runJob(worker_->Process.Fd, JobProve, n, flags, onStep, between, a);
    r.seconds = elapsed();
    if (w != Waited::Answered) {
        worker_.reset(); // killed at once, whatever PARI is doing
        r.verdict = w == Waited::Stopped ? ProofVerdict::Stopped : ProofVerdict::Failed;
        if (w == Waited::Lost) r.reason = MsgWorkerDied;
        return r;
    }
    r.steps = a.Steps;
    switch (a.Status) {
    case PariStatus::Proven:
        r.verdict = ProofVerdict::Proven;
        r.certificate = std::move(a.Text);
        if (r.certificate.empty() || r.certificate.back() != '\n') r.certificate += '\n';
        break;
    case PariStatus::Composite:
        r.verdict = ProofVerdict::Composite;
        break;
    case PariStatus::StackFull:
        r.verdict = ProofVerdict::Failed;
        r.reason = MsgProofStackFull + mebibytes(stackLimit_);
        break;
    default:
        r.verdict = ProofVerdict::Failed;
        r.reason = "PARI reported: " + a.Text;
        break;
    }
    return r;
}

PrimalityProver::Check PrimalityProver::CheckCertificate(const std::string& text,
                                                         const StopFlags& flags,
                                                         const std::function<void()>& pump) {
    Check c;
    {
        // The worker reads it again; reading it here first gives the reason on this side.
        std::string error;
        if (!ParseCertificate(text, error)) {
            c.Reason = error;
            return c;
        }
    }
    if (!worker_) worker_ = spawnWorker<Worker>(stackLimit_);
    JobAnswer a;
    const Waited w = runJob(worker_->Process.Fd, JobCheck, text, flags, {}, pump, a);
    if (w != Waited::Answered) {
        worker_.reset();
        c.Reason = w == Waited::Stopped ? "the check was stopped" : MsgWorkerDied;
        return c;
    }
    switch (a.Status) {
    case PariStatus::Valid:
        c.Valid = true;
        c.Number = std::move(a.Text);
        break;
    case PariStatus::Invalid:
        c.Reason = a.Text.empty() ? "the library's verifier rejects it" : a.Text;
        break;
    case PariStatus::StackFull:
        c.Reason = MsgProofStackFull + mebibytes(stackLimit_);
        break;
    default:
        c.Reason = "PARI reported: " + a.Text;
        break;
    }
    return c;
}

std::string ProofStatusText(const ProofProgress& p) {
    char text[160];
    if (p.BuildingCurves) {
        std::snprintf(text, sizeof text,
                      "Primality proof (ECPP): building the curves, step %ld, %.0f s", p.Step,
                      p.Seconds);
    } else if (p.Step > 0) {
        std::snprintf(text, sizeof text,
                      "Primality proof (ECPP): step %ld, down to %ld of %ld bits, %.0f s", p.Step,
                      p.Bits, p.TopBits, p.Seconds);
    } else {
        std::snprintf(text, sizeof text, "Primality proof (ECPP): %ld bits, %.0f s", p.TopBits,
                      p.Seconds);
    }
    return text;
}

double ExpectedProofSeconds(std::size_t digits) {
    // One-core seconds of `quanzop-cli isprime N --prove` (bench/primes/proof.sh CALIBRATE=1,
    // worker start included), the row at 40 digits lowered to its neighbours' line (that run
    // was slowed by other work); between rows the time grows geometrically, past the last row as
    // the power of the digits that the last two rows follow (about 3.5).
    struct Row {
        int Digits;
        double Seconds;
    };
    static constexpr Row rows[] = {{20, 0.03},  {40, 0.05}, {60, 0.06},  {80, 0.09},
                                   {100, 0.2},  {150, 0.2}, {200, 0.55}, {250, 0.6},
                                   {300, 0.95}, {400, 2.4}, {600, 8.7},  {1000, 53}};
    if (digits < 20) return 0;
    for (std::size_t i = 1; i < std::size(rows); ++i) {
        if (digits <= std::size_t(rows[i].Digits)) {
            const Row& a = rows[i - 1];
            const Row& b = rows[i];
            const double t = (double(digits) - a.Digits) / (b.Digits - a.Digits);
            return a.Seconds * std::pow(b.Seconds / a.Seconds, t);
        }
    }
    const Row& a = rows[std::size(rows) - 2];
    const Row& b = rows[std::size(rows) - 1];
    const double power = std::log(b.Seconds / a.Seconds) / std::log(double(b.Digits) / a.Digits);
    return b.Seconds * std::pow(double(digits) / b.Digits, power);
}

std::string ProofReportText(const ProofResult& r) {
    std::string text = "***Primality Proof (ECPP)***\n\n";
    char line[96];
    switch (r.verdict) {
    case ProofVerdict::Proven:
        text += "Value is a Proven Prime\n";
        if (r.steps > 0)
            std::snprintf(line, sizeof line, "Certificate of %ld steps, %.2f s", r.steps,
                          r.seconds);
        else
            std::snprintf(line, sizeof line, "Below 2^64, Baillie-PSW is a proof");
        return text + line;
    case ProofVerdict::Composite:
        return text + "PROOF FAILED: the value is COMPOSITE, although it passed the "
                      "probable-prime test";
    case ProofVerdict::Stopped:
        return text + "PROOF FAILED: aborted; the value is only a probable prime";
    case ProofVerdict::Failed:
        break;
    }
    return text + "PROOF FAILED: " + r.reason + "; the value is only a probable prime";
}

std::string ProveForPrimalityTab(const std::string& number, int base, Host& host,
                                 ProofRequest& request) {
    static const StopFlags never;
    const StopFlags& flags = request.flags ? *request.flags : never;
    struct AbortButton {
        const std::function<void(bool)>& show;
        explicit AbortButton(const std::function<void(bool)>& s) : show(s) {
            if (show) show(true);
        }
        ~AbortButton() {
            if (show) show(false);
        }
    } button(request.showAbortButton);
    PrimalityProver prover;
    request.attempted = true;
    request.result = prover.Prove(
        IntConvertBase(number, base, 10), flags, [&host] { host.pump(); },
        [&host](const ProofProgress& p) { host.progress(ProofStatusText(p)); });
    return ProofReportText(request.result);
}

} // namespace qz
