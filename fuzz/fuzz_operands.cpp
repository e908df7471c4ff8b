// libFuzzer target: arbitrary bytes through the operand check, every integer and floating
// action, and the expression evaluator (alone and as the number boxes call it). Nothing may
// crash, leak, abort or hang, whatever the text, base or precision.
//
// Layout of an input: byte 0 picks the base (2..36), byte 1 the action, byte 2 a small machine
// integer (exponent, index, k), byte 3 the precision; the rest is two operands split at the
// first newline.
#include "BasicActions.h"
#include "EngineError.h"
#include "Expression.h"
#include "NumberText.h"
#include "OperandCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class SilentHost : public qz::Host {
public:
    void showMessage(const std::string&) override {}
    qz::Answer ask(const std::string&, const std::string&, qz::Buttons) override {
        return qz::Answer::No;
    }
    void setStatus(const std::string&, qz::TColor) override {}
    void pump() override {}
    void progress(const std::string&) override {}
};

// Small enough that no input of the run's length limit computes for long, large enough that
// every operation and every refusal is reached.
qz::ExpressionLimits fuzzLimits() {
    qz::ExpressionLimits limits;
    limits.maxBits = 16384;
    limits.maxWorkBits = 4194304;
    limits.maxPrimeSearchBits = 192;
    return limits;
}

void runAction(int action, std::string a, std::string b, int small, const qz::CalcSettings& s) {
    SilentHost host;
    switch (action % 16) {
    case 0:
        qz::ComputeSum(a, b, s, host);
        break;
    case 1:
        qz::ComputeDifference(a, b, s, host);
        break;
    case 2:
        qz::ComputeProduct(a, b, s, host);
        break;
    case 3:
        qz::ComputeQuotient(a, b, small & 1, s, host);
        break;
    case 4:
        qz::ComputePower(a, small % 40, s, host);
        break;
    case 5:
        qz::ComputeRoot(a, small % 40, small & 64, s, host);
        break;
    case 6:
        qz::ComputeFactorial(small * 7, s, host);
        break;
    case 7:
        qz::ComputeGCD(a, b, s, host);
        break;
    case 8:
        qz::ComputeLCM(a, b, s, host);
        break;
    case 9:
        qz::ConvertBase(a, s.NumberBase, 2 + small % 35, small & 1, s, host);
        break;
    case 10:
        qz::ComputePermutations(a, small, s, host);
        break;
    case 11:
        qz::ComputeCombinations(a, small, s, host);
        break;
    case 12: {
        std::string t = a;
        if (qz::CheckOperand(t, s.NumberBase) != qz::okInvalid) {
            (void)qz::InsertDigitGrouping(t, s.NumberBase);
            (void)qz::EstimatePowerDigits(t, static_cast<unsigned long>(small), s.NumberBase,
                                          s.FloatPrecision);
        }
        break;
    }
    case 14: {
        const std::string whole = b == "1" ? a : a + "\n" + b;
        (void)qz::LooksLikeExpression(whole);
        (void)qz::EvaluateExpressionText(whole, s.NumberBase, fuzzLimits());
        break;
    }
    case 15: {
        std::string t = a;
        std::string expression;
        if (qz::CheckNumberOrExpressionShown(t, s.NumberBase, host, &expression, fuzzLimits()) ==
            qz::okInteger)
            (void)qz::IntBitLength(t, s.NumberBase);
        break;
    }
    default: {
        std::string t = a;
        if (qz::CheckOperand(t, s.NumberBase) == qz::okInteger) {
            (void)qz::IntBitLength(t, s.NumberBase);
            (void)qz::IntCompare(t, "0", s.NumberBase);
            (void)qz::IntSign(t, s.NumberBase);
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    qz::CalcSettings s;
    s.NumberBase = 2 + data[0] % 35;
    s.DigitGrouping = data[1] & 0x80;
    s.FloatPrecision = 1 + data[3] * 16;
    const int action = data[1] & 0x7f;
    const int small = data[2];
    const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::size_t nl = rest.find('\n');
    const std::string a = rest.substr(0, nl);
    const std::string b = nl == std::string::npos ? "1" : rest.substr(nl + 1);
    try {
        runAction(action, a, b, small, s);
    } catch (const qz::EngineError&) {
        // A message for the user, which is what bad text should produce.
    }
    return 0;
}
