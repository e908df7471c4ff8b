// Operand checks that show "Invalid number".
#include "OperandCheck.h"

#include "EngineError.h"
#include "NumberText.h"

namespace qz {

int CheckOperandShown(std::string& text, int base, Host& host) {
    const OperandKind kind = CheckOperand(text, base);
    if (kind == okInvalid) host.showMessage(MsgInvalidNumber);
    return kind;
}



// The pair gets a single kind, so at most one message appears even when both texts are bad.
int CheckOperandsShown(std::string& a, std::string& b, int base, Host& host) {
    const OperandKind kind = CheckOperands(a, b, base);
    if (kind == okInvalid) host.showMessage(MsgInvalidNumber);
    return kind;
}

int CheckNumberOrExpressionShown(std::string& text, int base, Host& host, std::string* expression,
                                 const ExpressionLimits& limits) {
    // Positions in messages count in the text as typed, leading blanks included.
    const std::string typed = text;
    const OperandKind kind = CheckOperand(text, base);
    // A plain number, floating text included, leaves here with `*expression` untouched, so a
    // caller can tell the two cases apart only if it cleared that string first.
    if (kind != okInvalid) return kind;
    if (!LooksLikeExpression(typed)) {
        host.showMessage(MsgInvalidNumber);
        return okInvalid;
    }
    try {
        // The assignment happens only once evaluation has succeeded; after an EngineError `text`
        // still holds what CheckOperand left.
        text = EvaluateExpressionText(typed, base, limits);
    } catch (const EngineError& e) {
        host.showMessage(e.what());
        return okInvalid;
    }
    if (expression) *expression = TrimText(typed);
    return okInteger;
}

int CheckIntegerOperandShown(std::string& text, int base, Host& host, std::string* expression) {
    const int kind = CheckNumberOrExpressionShown(text, base, host, expression);
    // okInvalid has already shown its message. "3.5" still returns okFloat, so callers must test
    // for okInteger.
    if (kind == okFloat) host.showMessage(MsgIntegerRequired);
    return kind;
}

} // namespace qz
