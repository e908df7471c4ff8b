// ExpandContinuedFraction: operand checks, the expansion into the output file, and the texts of
// the tab's boxes.
#include "ContinuedFraction.h"

#include "CFExpander.h"
#include "EngineError.h"
#include "GmpTypes.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "SizeGuard.h"
#include "gmpUnit.h"

#include <algorithm>

namespace qz {

namespace {

// An irrational expansion stops once its text passes (term budget * maxTerms) plus this; the
// room left to the nominal capacity (20 bytes more) takes the closing marks.
constexpr std::uint64_t SizeLimitSlack = 4076;

std::string orDefault(const std::string& box, const char* value) {
    return box.empty() ? std::string(value) : box;
}

// Checks the operands and writes the expansion. False when it ended with a message.
bool runExpansion(std::string P, std::string D, std::string Q, int base, Host& host,
                  CFExpander& expander) {
    for (std::string* operand : {&P, &D, &Q}) {
        if (CheckOperandShown(*operand, base, host) != okInteger) {
            host.showMessage(MsgInvalidValue);
            return false;
        }
    }
    host.pump();

    Mpz p, d, q;
    ReadInt(d, D, base, "Internal Error #1");
    if (mpz_sgn(d) < 0) {
        host.showMessage(MsgNotRealNumber);
        return false;
    }
    // The call sites that first read P and Q differ between the two kinds of expansion.
    const bool rational = mpz_sgn(d) == 0;
    ReadInt(p, P, base, rational ? "Internal Error #13" : "Internal Error #27");
    ReadInt(q, Q, base, rational ? "Internal Error #12" : "Internal Error #25");
    if (mpz_sgn(q) == 0) {
        host.showMessage(MsgInvalidDenominator);
        return false;
    }

    if (rational) {
        expander.expandRational(p, q);
    } else {
        // The expansion may first scale D by Q^2.
        EnsureResultFits(static_cast<double>(mpz_sizeinbase(d, 2) + 2 * mpz_sizeinbase(q, 2)),
                         base);
        expander.expandQuadratic(p, d, q);
    }
    return true;
}

// The start of the text for the box; a longer text is cut after its last whole term.
std::string displayText(const std::filesystem::path& file, std::uint64_t total, std::size_t limit,
                        bool& cut) {
    cut = total > limit;
    if (!cut) return ReadFilePrefix(file, static_cast<std::size_t>(total));
    std::string text = ReadFilePrefix(file, limit);
    const std::size_t sep = text.rfind(", ");
    if (sep != std::string::npos) text.resize(sep);
    text += ", ...\r\n\r\n(The box shows the first " + std::to_string(text.size()) + " of " +
            std::to_string(total) +
            " characters. The whole expansion is in the output file: use Save to keep it.)";
    return text;
}

} // namespace

int CFTermBudget(int base) {
    int digits = 0;
    for (long power = 1; power < 100000; power *= base)
        ++digits;
    return digits;
}

CFResult ExpandContinuedFraction(const CFInputs& in, const CalcSettings& settings, Host& host,
                                 StopFlags& flags, CFTempFile& store, const CFProgress& progress) {
    WorkingStatus status(host);
    CFResult result;
    result.numerator = orDefault(in.numerator, "0");
    result.square = orDefault(in.square, "0");
    result.denominator = orDefault(in.denominator, "1");

    store.discard();
    const int base = settings.NumberBase;
    const auto maxTerms =
        static_cast<std::uint64_t>(std::clamp(in.maxTerms, MinConvergents, MaxConvergents));
    CFWriter out(base);

    CFLimits limits;
    limits.maxTerms = maxTerms;
    limits.sizeLimit = static_cast<std::uint64_t>(CFTermBudget(base)) * maxTerms + SizeLimitSlack;
    limits.stop = &flags.StopRequested;
    limits.tick = [&](std::uint64_t terms) {
        if (progress.showCount) progress.showCount(std::to_string(terms));
        host.pump();
    };
    CFExpander expander(out, in.showFinal, std::move(limits));
    flags.StopRequested.store(false);

    result.endedWithMessage =
        !runExpansion(result.numerator, result.square, result.denominator, base, host, expander);

    if (in.showFinal) expander.writeLastConvergent();
    result.fileBytes = out.written();
    store.adopt(out.finish());

    host.setStatus("Displaying...", clRed);
    result.display =
        displayText(store.path(), result.fileBytes, progress.displayLimit, result.displayCut);
    result.terms = expander.terms();
    result.period = expander.period();
    result.truncated = expander.truncated();
    result.convergentCount = std::to_string(result.terms);
    result.periodCount = std::to_string(result.period) + (result.truncated ? " (...)" : "");
    host.pump();
    return result;
}

} // namespace qz
