// Number text: the operand check, digit grouping and the display form of floating results.
//
// These functions are pure: the radix (and the float precision where it matters) is an argument.
// Showing "Invalid number" is the caller's job; the check only decides.
#pragma once

#include <string>
#include <string_view>

namespace qz {

// 0: invalid, 1: integer text, 2: floating text (a radix point or "@" in some operand).
enum OperandKind : int { okInvalid = 0, okInteger = 1, okFloat = 2 };

constexpr char RadixPoint = '.';
constexpr char ExponentMark = '@';

// "," in base 10, a blank in every other base.
char GroupSeparator(int base);

// Removes leading and trailing blanks and control characters (every byte up to 0x20).
std::string TrimText(std::string_view text);

// True when the text is not acceptable number text in the given base.
bool IsInvalidNumber(std::string_view text, int base);

// Why IsInvalidNumber refuses the text, in words for a message: "the box is empty", "\"2\" is
// not a digit in base 2", ... Empty for a text that is acceptable.
std::string InvalidNumberReason(std::string_view text, int base);

// Checks and normalises one operand in place (trimmed, separators removed, no leading "+").
OperandKind CheckOperand(std::string& text, int base);

// Checks two operands; the second is only checked when the first is valid.
OperandKind CheckOperands(std::string& text1, std::string& text2, int base);

std::string StripDigitGrouping(std::string_view text, int base);
std::string InsertDigitGrouping(std::string_view text, int base);

// Significant digits of floating results: precision / log2(base), rounded half to even.
long FloatDigits(long precisionBits, int base);

// Turns GMP's digit string D (value 0.D * base^E, "-" in front when negative) into display text.
std::string FormatFloatText(int sign, std::string digits, long exponent, long floatDigits);

} // namespace qz
