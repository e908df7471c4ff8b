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

// For actions on integers only (factoring, primality, next prime): floating text ("3.5", "7.0",
// "1@3") shows "An integer is required" too, rather than ending in silence.
int CheckIntegerOperandShown(std::string& text, int base, Host& host);

} // namespace qz
