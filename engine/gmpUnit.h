// Integer and floating-point operations on number text, computed with GMP.
//
// Every operation reads its operands in the radix it is given, computes, and writes the result
// text (lower-case letters) in that radix; nothing is kept between calls, so the operations are
// safe on any thread. An operand GMP refuses raises EngineError with the call site's message.
#pragma once

#include "GmpTypes.h"

#include <string>

namespace qz {

struct TextPair {
    std::string first;  // quotient or root
    std::string second; // remainder or rest
};

// Reads integer text in `base` into z; throws EngineError(error) when GMP refuses it.
void ReadInt(Mpz& z, const std::string& text, int base, const char* error);
// Writes z as integer text in `base` (lower-case letters).
std::string IntToText(mpz_srcptr z, int base);

// Integer operations. Machine-integer arguments come from spin boxes: 0..2147483647.
std::string IntAdd(const std::string& a, const std::string& b, int base);
std::string IntSub(const std::string& a, const std::string& b, int base);
std::string IntMul(const std::string& a, const std::string& b, int base);
TextPair IntDivMod(const std::string& a, const std::string& b, int base);
std::string IntDivFloor(const std::string& a, const std::string& b, int base);
std::string IntMod(const std::string& a, const std::string& b, int base);
std::string IntSubMul(const std::string& a, const std::string& b, const std::string& c, int base);
std::string IntNeg(const std::string& a, int base);
std::string IntAbs(const std::string& a, int base);
std::string IntSqrt(const std::string& a, int base);
TextPair IntSqrtRem(const std::string& a, int base);
TextPair IntRootRem(const std::string& a, unsigned long n, int base);
std::string IntPower(const std::string& a, unsigned long e, int base);
std::string IntFactorial(unsigned long n, int base);
std::string IntPermutations(const std::string& a, unsigned long k, int base);
std::string IntCombinations(const std::string& a, unsigned long k, int base);
std::string IntGCD(const std::string& a, const std::string& b, int base);
std::string IntLCM(const std::string& a, const std::string& b, int base);
int IntCompare(const std::string& a, const std::string& b, int base);
int IntSign(const std::string& a, int base);
long IntBitLength(const std::string& a, int base);
int IntProbablePrime(const std::string& a, int reps, int base);
std::string IntNextPrime(const std::string& a, int base);
std::string IntConvertBase(const std::string& a, int fromBase, int toBase);

// Floating-point operations at `precision` bits; results are FormatFloatText text.
std::string FloatAdd(const std::string& a, const std::string& b, int base, long precision);
std::string FloatSub(const std::string& a, const std::string& b, int base, long precision);
std::string FloatMul(const std::string& a, const std::string& b, int base, long precision);
std::string FloatDiv(const std::string& a, const std::string& b, int base, long precision);
std::string FloatSqrt(const std::string& a, int base, long precision);
std::string FloatRoot(const std::string& a, unsigned long n, int base, long precision);
std::string FloatPower(const std::string& a, unsigned long e, int base, long precision);
int FloatSign(const std::string& a, int base, long precision);
std::string FloatConvertBase(const std::string& a, int fromBase, int toBase, long precision);

// Number of digits of the integer part of a^e in `base`, as floating point computes it;
// 0 when the operand cannot be read.
long EstimatePowerDigits(const std::string& a, unsigned long e, int base, long precision);

} // namespace qz
