// CheckOperand / CheckOperands that tell the person when the text fails: the first step of every
// action that reads a number box.
#pragma once

#include "Expression.h"
#include "Host.h"
#include "Messages.h"

#include <string>

namespace qz {

// Both normalise the text in place (as CheckOperand does) and return its OperandKind; an
// invalid text shows "Invalid number" before it returns okInvalid.
int CheckOperandShown(std::string& text, int base, Host& host);
int CheckOperandsShown(std::string& a, std::string& b, int base, Host& host);

// For the boxes that take a whole number (factoring, primality, next prime): a plain number is
// checked exactly as CheckOperandShown checks it, floating text included. Text that fails the
// check but reads as an expression (2^128+1) is evaluated instead: its value, as integer text
// in `base`, replaces the text, `expression` (when given) gets the text as typed, trimmed, and
// the kind is okInteger. An expression that cannot be evaluated shows its message and gives
// okInvalid; other invalid text shows "Invalid number" as before.
int CheckNumberOrExpressionShown(std::string& text, int base, Host& host,
                                 std::string* expression = nullptr,
                                 const ExpressionLimits& limits = {});
// For actions on integers only (factoring, primality, next prime): the same, and floating text
// ("3.5", "7.0", "1@3") shows "An integer is required" too, rather than ending in silence.
int CheckIntegerOperandShown(std::string& text, int base, Host& host,
                             std::string* expression = nullptr);

} // namespace qz
