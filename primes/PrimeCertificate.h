// Primality certificates as text: the readable form that PARI's primecertexport writes, read back
// into its numbers so that another process can check it, and written to a file.
//
// An elliptic-curve (ECPP) certificate is a chain of steps. Step i names a number N_i, the trace
// t, the cofactor s, the curve's coefficient a and a point P = (x, y); m = N + 1 - t points on
// the curve, q = m / s is the next step's N, and the last q is small enough for Baillie-PSW to be
// a proof (below 2^64). A prime below 2^64 has a certificate of its own with no steps: the
// sentence that names the Baillie-PSW test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz {

// One step, every value in decimal (t may be negative).
struct EcppStep {
    std::string N, t, s, a, x, y;
};

struct ParsedCertificate {
    std::string number;          // the number it proves prime, decimal
    std::vector<EcppStep> steps; // empty: a number below 2^64, by Baillie-PSW
};

// Reads a certificate in the export format. Nothing, with the reason in `error`, when the text
// is not one, or when its lines that follow from the others (D aside: m, q, the curve E and the
// chain of N from step to step) disagree with them. A text that reads is not yet a proof: the
// library's verifier decides (CheckCertificate in PrimalityProof.h).
std::optional<ParsedCertificate> ParseCertificate(const std::string& text, std::string& error);

// The certificate of a prime below 2^64, worded as PARI's export words it.
std::string SmallPrimeCertificate(const std::string& decimal);

// Writes the text to `path` through a temporary file in the same folder and a rename, so a file
// that is there is whole. False, with the reason in `error`, when it could not be written.
bool WriteCertificateFile(const std::filesystem::path& path, const std::string& text,
                          std::string& error);

} // namespace qz
