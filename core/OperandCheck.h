// CheckOperand / CheckOperands that tell the person when the text fails: the first step of every
// action that reads a number box.
#pragma once

#include "Host.h"
#include "Messages.h"

#include <string>

namespace qz {

// Both normalise the text in place (as CheckOperand does) and return its OperandKind; an
// invalid text shows "Invalid number" before it returns okInvalid.
int CheckOperandShown(std::string& text, int base, Host& host);
int CheckOperandsShown(std::string& a, std::string& b, int base, Host& host);

} // namespace qz
