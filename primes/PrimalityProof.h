// Primality proofs with certificates: elliptic-curve proofs (ECPP) by PARI's library, run in a
// worker process, and the check of a certificate by the library's own verifier.
//
// Why a process: PARI's ECPP cannot be interrupted from outside, keeps its own stack, and holds
// global state; a worker is killed at once on Abort and leaves nothing of PARI in the calculator
// (GMP's memory functions, signal handlers and threads stay as they are). A prime below 2^64 needs
// no worker: Baillie-PSW has no pseudoprime there, so its verdict is the proof.
#pragma once

#include "CalcState.h"
#include "Host.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qz {

enum class ProofVerdict {
    Proven,    // certificate holds the proof
    Composite, // the number is not prime (a probable prime that is not: news to report)
    Failed,    // no proof either way; `reason` says why
    Stopped,   // Abort
};

struct ProofResult {
    ProofVerdict verdict = ProofVerdict::Failed;
    std::string certificate; // PARI's primecertexport text, with Proven
    std::string reason;      // with Failed
    long steps = 0;          // steps of the certificate (0 below 2^64)
    double seconds = 0;      // wall time of the proof
};

// How far a proof has got: the search goes down a chain of ever smaller numbers (step `Step`,
// now at `Bits` bits of the first number's `TopBits`), then builds the curves back up.
struct ProofProgress {
    long Step = 0;
    long Bits = 0;
    long TopBits = 0;
    bool BuildingCurves = false;
    double Seconds = 0;
};
// The status line of a running proof.
std::string ProofStatusText(const ProofProgress& p);

// The ceiling of PARI's stack in the worker: a quarter of the machine's memory, at most 4 GiB.
// A proof that needs more fails with MsgProofStackFull.
std::size_t DefaultProofStackLimit();
// "the proof needs more memory than its limit of N MiB"; the limit in MiB follows the text.
inline constexpr const char* MsgProofStackFull = "the proof needs more memory than its limit of ";

// The proof's worker process: started on the first number that needs it, reused for the next,
// killed on Abort or destruction.
class PrimalityProver {
public:
    explicit PrimalityProver(std::size_t stackLimit = DefaultProofStackLimit());
    ~PrimalityProver();
    PrimalityProver(const PrimalityProver&) = delete;
    PrimalityProver& operator=(const PrimalityProver&) = delete;

    // Proves the decimal n (> 0). `pump` is called about every 50 ms on this thread, and
    // `onProgress` whenever the proof moves on; AbortRequested (polled at the same pace) kills
    // the worker and gives Stopped. Throws EngineError for a text that is not a positive decimal
    // integer, or when no worker process can be started.
    ProofResult Prove(const std::string& n, const StopFlags& flags,
                      const std::function<void()>& pump = {},
                      const std::function<void(const ProofProgress&)>& onProgress = {});

    struct Check {
        bool Valid = false;
        std::string Number; // what a valid certificate proves prime (decimal)
        std::string Reason; // why it is not valid
    };
    // Reads a certificate (ParseCertificate) and runs the library's verifier on it.
    Check CheckCertificate(const std::string& text, const StopFlags& flags,
                           const std::function<void()>& pump = {});

    // The worker's process id while one runs, else 0.
    pid_t WorkerPid() const;

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
    std::size_t stackLimit_;
};

// Expected seconds to prove a prime of `digits` decimal digits on one core of the machine this
// was measured on (bench/primes/proof.sh); 0 below 2^64.
double ExpectedProofSeconds(std::size_t digits);

// For the Primality Testing tab: what TestPrimality does after a prime verdict when asked.
struct ProofRequest {
    const StopFlags* flags = nullptr; // AbortRequested ends the proof
    // Called with true when the proof starts and false when it ends (the tab's Abort button).
    std::function<void(bool)> showAbortButton;
    bool attempted = false; // the verdict was prime, so the proof ran
    ProofResult result;     // its outcome, for Save certificate...
};

// Proves `number` (integer text in `base` that the tab's test found prime) for the tab: the
// proof's progress goes to the host, the Abort button shows while it runs, and the outcome is
// left in `request`. Returns ProofReportText of it.
std::string ProveForPrimalityTab(const std::string& number, int base, Host& host,
                                 ProofRequest& request);

// The lines the tab adds for a proof's outcome: a heading, an empty line and the verdict
// ("Value is a Proven Prime", or "PROOF FAILED: ..." said plainly), then the certificate's size.
std::string ProofReportText(const ProofResult& r);

} // namespace qz
