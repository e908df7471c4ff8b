// The twelve CALCULATE actions of the Basic Operations and Miscellaneous pages.
//
// Each action takes its box texts, spin values and check states, the calculator settings and a
// Host, and returns the texts for its result boxes, or nothing when it ended with a message
// (already shown through the Host). Engine failures pass on as EngineError; the status line says
// "Ready..." on every way out. The caller empties the result boxes before it calls.
#pragma once

#include "CalcState.h"
#include "Host.h"
#include "Messages.h"
#include "gmpUnit.h"

#include <optional>
#include <string>

namespace qz {

using ResultText = std::optional<std::string>;
using ResultPair = std::optional<TextPair>;

// The other messages of these pages are shared with the rest of the program (Messages.h).
inline constexpr const char* MsgRootIndexZero = "Invalid value: the root index must be at least 1";

// Exact integer powers above this many digits ask first.
inline constexpr long LongPowerDigits = 1000000;

ResultText ComputeSum(std::string a, std::string b, const CalcSettings& s, Host& host);
ResultText ComputeDifference(std::string a, std::string b, const CalcSettings& s, Host& host);
ResultText ComputeProduct(std::string a, std::string b, const CalcSettings& s, Host& host);
// Quotient and remainder ("N/A" for a floating quotient).
ResultPair ComputeQuotient(std::string dividend, std::string divisor, bool asFloatingPoint,
                           const CalcSettings& s, Host& host);
ResultText ComputePower(std::string base, int exponent, const CalcSettings& s, Host& host);
// Root and rest ("N/A" for a floating root).
ResultPair ComputeRoot(std::string radicand, int index, bool asFloatingPoint,
                       const CalcSettings& s, Host& host);
ResultText ComputeFactorial(int n, const CalcSettings& s, Host& host);
ResultText ComputeGCD(std::string a, std::string b, const CalcSettings& s, Host& host);
ResultText ComputeLCM(std::string a, std::string b, const CalcSettings& s, Host& host);
ResultText ConvertBase(std::string number, int sourceBase, int targetBase, bool upperCase,
                       const CalcSettings& s, Host& host);
ResultText ComputePermutations(std::string n, int k, const CalcSettings& s, Host& host);
ResultText ComputeCombinations(std::string n, int k, const CalcSettings& s, Host& host);

} // namespace qz
