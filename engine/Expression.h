// Integer expressions as people write the numbers they test and factor: 2^128+1, (10^71-1)/9,
// 300!+1, 1000#-1, fib(500), nextprime(10^100).
//
// Literals are integers in the base given, with digit grouping as plain operands take it;
// + - * / % ^, unary minus and plus, brackets, postfix ! (factorial) and # (primorial), and the
// functions fib, luc, nextprime, prevprime and gcd. The text is first parsed whole (a syntax
// error names its position), then evaluated on a stack of values, so neither the nesting depth
// nor the length of the text can reach the call stack. Every operation estimates the size of
// its result from its operands before it computes it, and the whole evaluation has a work
// budget: a result GMP could not hold, or a text that would take minutes, is refused with a
// message instead of aborting or hanging the program. Pure: safe on any thread.
#pragma once

#include "GmpTypes.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qz {

struct ExpressionLimits {
    // Bits of any value along the way, the result included (2^26 bits: about 20 million
    // decimal digits).
    double maxBits = 67108864.0;
    // Bits read, written and searched over the whole evaluation: a few seconds of work.
    double maxWorkBits = 2147483648.0;
    // Bits of the argument of nextprime and prevprime (about 1,020 decimal digits).
    double maxPrimeSearchBits = 3400.0;
    std::size_t maxLength = 10000000; // characters
};

// True when text that failed the operand check is meant as an expression: it has an operator,
// a bracket, ! or #, or a + or - after a digit. Text without any (12x, +-5, 1,23) stays an
// invalid number.
bool LooksLikeExpression(std::string_view text);

// The value of the expression; throws EngineError with a message that names the position
// ("Invalid expression at 7: ...", "Result too large at 3: ...").
void EvaluateExpression(Mpz& value, std::string_view text, int base,
                        const ExpressionLimits& limits = {});

// The same value as integer text in `base` (lower-case letters).
std::string EvaluateExpressionText(std::string_view text, int base,
                                   const ExpressionLimits& limits = {});

} // namespace qz
