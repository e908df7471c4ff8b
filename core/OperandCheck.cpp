// Operand checks that show "Invalid number".
#include "OperandCheck.h"

#include "NumberText.h"

namespace qz {

int CheckOperandShown(std::string& text, int base, Host& host) {
    const OperandKind kind = CheckOperand(text, base);
    if (kind == okInvalid) host.showMessage(MsgInvalidNumber);
    return kind;
}

int CheckIntegerOperandShown(std::string& text, int base, Host& host) {
    const int kind = CheckOperandShown(text, base, host);
    if (kind == okFloat) host.showMessage(MsgIntegerRequired);
    return kind;
}

int CheckOperandsShown(std::string& a, std::string& b, int base, Host& host) {
    const OperandKind kind = CheckOperands(a, b, base);
    if (kind == okInvalid) host.showMessage(MsgInvalidNumber);
    return kind;
}

} // namespace qz
