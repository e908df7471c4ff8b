// Reading and writing primality certificates in PARI's export format.
#include "PrimeCertificate.h"

#include "GmpTypes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qz {

namespace {

// Newlines never reach this set because the line reader consumes them; "\r" is in it so that text
// with CRLF line ends parses too. A blank string gives an empty one.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A decimal integer, optionally negative, and nothing else.
bool readInteger(Mpz& z, const std::string& text) {
    const std::size_t digitsFrom = !text.empty() && text[0] == '-' ? 1 : 0;
    // Catches both the empty text (0 == 0) and a lone "-" (1 == 1).
    if (text.size() == digitsFrom) return false;
    // mpz_set_str skips white space inside a number, so "1 2" would read as 12 without this check.
    for (std::size_t i = digitsFrom; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return mpz_set_str(z, text.c_str(), 10) == 0;
}

std::string decimal(mpz_srcptr z) {
    // mpz_sizeinbase leaves out the sign and may be one too high in base 10; the two extra bytes
    // hold a minus and the terminator.
    std::string s(mpz_sizeinbase(z, 10) + 2, '\0');
    mpz_get_str(s.data(), 10, z);
    s.resize(std::strlen(s.c_str()));
    return s;
}

// "[u, v]" into its two integers.
bool readPair(Mpz& u, Mpz& v, const std::string& text) {
    // Five characters is the shortest pair, "[0,0]"; the length test also keeps front() and back()
    // off an empty string.
    if (text.size() < 5 || text.front() != '[' || text.back() != ']') return false;
    const std::string inner = text.substr(1, text.size() - 2);
    // Splits at the first comma. For "[1,2,3]" the second part is "2,3", which readInteger
    // refuses.
    const auto comma = inner.find(',');
    if (comma == std::string::npos) return false;
    return readInteger(u, trim(inner.substr(0, comma))) &&
           readInteger(v, trim(inner.substr(comma + 1)));
}

// The certificate of a prime below 2^64: "N is prime.\nIndeed, ispseudoprime(N) = 1 and N < 2^64."
std::optional<ParsedCertificate> parseSmall(const std::vector<std::string>& lines,
                                            std::string& error) {
    const std::string& first = lines[0];
    const std::string tail = " is prime.";
    // Returns with `error` still empty, which tells ParseCertificate that this is some other text
    // and not a faulty small certificate.
    if (first.size() <= tail.size() || first.compare(first.size() - tail.size(), tail.size(), tail))
        return std::nullopt;
    const std::string n = first.substr(0, first.size() - tail.size());
    Mpz z;
    if (!readInteger(z, n) || mpz_sgn(z) <= 0) {
        error = "the number on the first line does not read";
        return std::nullopt;
    }
    // The number is compared as text, so the second line must repeat the digits exactly as the
    // first line spells them.
    if (lines.size() != 2 ||
        lines[1] != "Indeed, ispseudoprime(" + n + ") = 1 and " + n + " < 2^64.") {
        error = "a certificate without steps must say that " + n + " < 2^64 passes ispseudoprime";
        return std::nullopt;
    }
    Mpz limit;
    mpz_ui_pow_ui(limit, 2, 64);
    if (mpz_cmp(z, limit) >= 0) {
        error = n + " is not below 2^64, so it needs a chain of steps";
        return std::nullopt;
    }
    // Printing z again normalises the spelling: "007" is stored as "7". The empty step list marks
    // the small form.
    return ParsedCertificate{decimal(z), {}};
}

} // namespace

std::optional<ParsedCertificate> ParseCertificate(const std::string& text, std::string& error) {
    error.clear();
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            line = trim(line);
            if (!line.empty()) lines.push_back(line);
        }
    }
    if (lines.empty()) {
        error = "the certificate is empty";
        return std::nullopt;
    }
    // Blank lines were dropped above, so front() has a character to look at.
    if (lines[0].front() != '[') {
        if (auto small = parseSmall(lines, error)) return small;
        if (error.empty()) error = "the text is not a primality certificate";
        return std::nullopt;
    }

    ParsedCertificate cert;
    // The keys of a step, in the order the export writes them.
    static constexpr const char* Keys[] = {"N", "t", "s", "a", "D", "m", "q", "E", "P"};
    constexpr std::size_t KeyCount = std::size(Keys);
    std::size_t at = 0;
    Mpz N, t, s, a, D, m, q, e1, e2, x, y, expect, previousQ;
    while (at < lines.size()) {
        const std::size_t index = cert.steps.size() + 1;
        const std::string label = "step " + std::to_string(index);
        // The index comes from the steps accepted so far, so headings must run [1], [2], [3]
        // without a gap or repeat.
        if (lines[at] != "[" + std::to_string(index) + "]") {
            error = "expected the heading [" + std::to_string(index) + "] at line \"" + lines[at] +
                    "\"";
            return std::nullopt;
        }
        ++at;
        std::string values[KeyCount];
        // `at` moves along with k, so the nine lines must come in the order of Keys, and a text
        // cut short stops at the bounds check.
        for (std::size_t k = 0; k < KeyCount; ++k, ++at) {
            const std::string prefix = std::string(Keys[k]) + " = ";
            if (at >= lines.size() || lines[at].compare(0, prefix.size(), prefix) != 0) {
                error = label + ": the line \"" + Keys[k] + " = ...\" is missing";
                return std::nullopt;
            }
            values[k] = trim(lines[at].substr(prefix.size()));
        }
        if (!readInteger(N, values[0]) || !readInteger(t, values[1]) ||
            !readInteger(s, values[2]) || !readInteger(a, values[3]) ||
            !readInteger(D, values[4]) || !readInteger(m, values[5]) ||
            !readInteger(q, values[6]) || !readPair(e1, e2, values[7]) ||
            !readPair(x, y, values[8])) {
            error = label + ": a value does not read as an integer";
            return std::nullopt;
        }
        // N = 1 is refused as well. A positive s also keeps the exact division below from dividing
        // by zero.
        if (mpz_cmp_ui(N, 1) <= 0 || mpz_sgn(s) <= 0) {
            error = label + ": N and s must be positive";
            return std::nullopt;
        }
        if (!cert.steps.empty() && mpz_cmp(N, previousQ) != 0) {
            error = label + ": N is not the q of the step before";
            return std::nullopt;
        }
        // `expect` is scratch space for each check in turn. With N = 23 and t = -1 it becomes 24,
        // then 25, which m must equal.
        mpz_add_ui(expect, N, 1);
        mpz_sub(expect, expect, t);
        if (mpz_cmp(expect, m) != 0) {
            error = label + ": m is not N + 1 - t";
            return std::nullopt;
        }
        // mpz_divexact gives a meaningful result only when s divides m, so the divisibility test
        // must come first.
        if (!mpz_divisible_p(m, s) || (mpz_divexact(expect, m, s), mpz_cmp(expect, q) != 0)) {
            error = label + ": q is not m / s";
            return std::nullopt;
        }
        // E = [a, b] with the b that puts P on the curve: y^2 = x^3 + a x + b (mod N).
        mpz_mul(expect, x, x);
        // Builds ((x^2 + a) x - y^2) + b without reducing. For N = 7, E = [2, 3], P = [2, 1] it
        // goes 4, 6, 12, 11, 14, and 7 divides 14.
        mpz_add(expect, expect, a);
        mpz_mul(expect, expect, x);
        mpz_submul(expect, y, y);
        mpz_add(expect, expect, e2);
        if (mpz_cmp(e1, a) != 0 || !mpz_divisible_p(expect, N)) {
            error = label + ": the curve E does not go through P with the coefficient a";
            return std::nullopt;
        }
        cert.steps.push_back({values[0], values[1], values[2], values[3], decimal(x), decimal(y)});
        // Kept for the next round, whose N must equal this q; q itself is overwritten there.
        mpz_set(previousQ, q);
    }
    // There is at least one line, so the loop has either returned or stored a step, and front()
    // exists.
    cert.number = cert.steps.front().N;
    return cert;
}

// Does not test the number. The wording must stay in line with parseSmall, which compares the
// second line word for word.
std::string SmallPrimeCertificate(const std::string& decimal) {
    return decimal + " is prime.\nIndeed, ispseudoprime(" + decimal + ") = 1 and " + decimal +
           " < 2^64.\n";
}

// Each stage runs only while `ok` holds, so the first failure skips the rest and falls through to
// one cleanup at the end.
bool WriteCertificateFile(const std::filesystem::path& path, const std::string& text,
                          std::string& error) {
    // A bare file name has no parent path, so "." stands in. Sharing the folder keeps the rename
    // within one file system.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ".certificate-XXXXXX").string();
    // Replaces the X's in place, so `temp` then holds the real name that the rename and the unlink
    // use.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "Can't write the certificate to " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take fewer bytes than asked, so p and left advance by what it took; an interrupted
    // call is repeated.
    while (ok && left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) {
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    // Saved at once, because the close and unlink below may change errno.
    int savedErrno = ok ? 0 : errno;
    // mkstemp makes the file private; a certificate is for others to read. (The umask cannot be
    // read without setting it, which would race with other threads creating files.)
    if (ok && fchmod(fd, 0644) != 0) {
        ok = false;
        savedErrno = errno;
    }
    // The data goes to disk before the rename, so that after a crash the final name does not stand
    // for unwritten contents.
    if (ok && fsync(fd) != 0) {
        ok = false;
        savedErrno = errno;
    }
    // Closes even after a failure, to release the descriptor; testing `ok` second keeps the
    // earlier error's number.
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = "Can't write the certificate to " + path.string() + ": " +
                std::strerror(savedErrno ? savedErrno : EIO);
    }
    return ok;
}

} // namespace qz
