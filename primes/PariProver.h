// PARI's library inside this process: its ECPP prover, certificate export and verifier.
//
// Only the proof's worker process opens a session (PrimalityProof.cpp); the calculator itself
// never initialises PARI. A session keeps what PARI would otherwise take over: it leaves GMP's
// memory functions and the process's signal handlers as they were, runs on one thread, and grows
// its stack only up to the ceiling it is given, reporting an overflow as an answer, not an exit.
#pragma once

#include "PrimeCertificate.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qz {

enum class PariStatus {
    Proven,    // text: the certificate in the export format
    Composite, // the number is not prime
    Valid,     // a checked certificate holds; text: the number it proves
    Invalid,   // a checked certificate does not hold
    StackFull, // the stack reached its ceiling
    Error,     // PARI raised another error; text: its message
};

struct PariAnswer {
    PariStatus status = PariStatus::Error;
    std::string text;
    long steps = 0; // steps of a certificate made or checked
};

class PariSession {
public:
    // `stackLimit` bytes at most for PARI's stack (it starts smaller and doubles as needed).
    explicit PariSession(std::size_t stackLimit);
    ~PariSession();
    PariSession(const PariSession&) = delete;
    PariSession& operator=(const PariSession&) = delete;

    // An ECPP certificate of the decimal n > 1. `onStep` (when given) hears each step of the
    // search as it starts: its number and the size in bits of the number it is on; in the
    // second half, where the curves are built from the top down, the sizes grow again.
    PariAnswer prove(const std::string& n, const std::function<void(long, long)>& onStep = {});
    // primecertisvalid on a certificate read back from its text.
    PariAnswer check(const ParsedCertificate& cert);

    static bool active();
};

} // namespace qz
