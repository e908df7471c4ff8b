// Choosing and running the proofs of a factorization's factors.
#include "FactorProofs.h"

#include "PrimalityProof.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

namespace qz {

// Picks which probable primes to prove and runs their proofs one after another through a single
// prover. The choice yields indices into the caller's list, so the proofs can run shortest first
// while each verdict is still stored at the factor's own position. Verdicts, failure lines and the
// stop flag gather in one outcome, and the summary lines are added once the loop has ended.
std::vector<std::size_t> ChooseFactorsToProve(const std::vector<FactorToProve>& factors,
                                              FactorProof mode) {
    std::vector<std::size_t> order(factors.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (mode == FactorProof::None) return {};
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return factors[a].decimal.size() < factors[b].decimal.size();
    });
    if (mode == FactorProof::All) return order;
    std::vector<std::size_t> chosen;
    double seconds = 0;
    for (const std::size_t i : order) {
        seconds += ExpectedProofSeconds(factors[i].decimal.size());
        // The sum already includes the factor being weighed, so the one that crosses the budget is
        // left out: expected times of 0.3, 0.5 and 0.4 s add up to 0.3, 0.8 and 1.2, and only the
        // first two are chosen.
        if (seconds > QuickProofSeconds) break;
        chosen.push_back(i);
    }
    return chosen;
}

FactorProofOutcome ProveFactors(const std::vector<FactorToProve>& factors, FactorProof mode,
                                const StopFlags& flags, Host& host) {
    FactorProofOutcome out;
    // Sized for the whole list, not just the chosen factors, because callers index it by factor
    // even when nothing is proved.
    out.proven.assign(factors.size(), false);
    const std::vector<std::size_t> chosen = ChooseFactorsToProve(factors, mode);
    PrimalityProver prover;
    long byCurves = 0;
    for (const std::size_t i : chosen) {
        const ProofResult r = prover.Prove(
            factors[i].decimal, flags, [&host] { host.pump(); },
            [&host](const ProofProgress& p) { host.progress(ProofStatusText(p)); });
        switch (r.verdict) {
        case ProofVerdict::Proven:
            out.proven[i] = true;
            // A proof without steps still marks its factor proven, but stays out of the ECPP
            // count.
            if (r.steps > 0) ++byCurves;
            break;
        case ProofVerdict::Composite:
            out.lines.push_back("PROOF FAILED: " + factors[i].shown +
                                " is COMPOSITE, although it passed the probable-prime test");
            break;
        case ProofVerdict::Failed:
            out.lines.push_back("Primality proof of " + factors[i].shown + " failed: " + r.reason);
            break;
        case ProofVerdict::Stopped:
            out.stopped = true;
            break;
        }
        // The break inside the switch leaves only the switch; this one ends the loop, so the
        // remaining factors stay unproven.
        if (out.stopped) break;
    }
    char line[160];
    if (byCurves > 0) {
        // No time on the line: the run's own time holds it, and the report stays the same
        // from run to run.
        std::snprintf(line, sizeof line, "Primality proven by ECPP for %ld factor%s", byCurves,
                      byCurves == 1 ? "" : "s");
        // The count is known only after the loop, yet its line goes ahead of any failure lines.
        out.lines.insert(out.lines.begin(), line);
    }
    if (out.stopped) out.lines.push_back("Primality proofs aborted");
    const auto unproven = std::count(out.proven.begin(), out.proven.end(), false);
    if (mode == FactorProof::Quick && !out.stopped && chosen.size() < factors.size()) {
        double expected = 0;
        for (std::size_t i = 0; i < factors.size(); ++i)
            if (!out.proven[i]) expected += ExpectedProofSeconds(factors[i].decimal.size());
        std::snprintf(line, sizeof line,
                      "%ld factor%s left as probable prime%s (proof expected to take %.0f s)",
                      long(unproven), unproven == 1 ? "" : "s", unproven == 1 ? "" : "s", expected);
        out.lines.push_back(line);
    }
    return out;
}

} // namespace qz
