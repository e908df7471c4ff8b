// Message and caption texts that more than one page shows, worded as the window words them.
#pragma once

namespace qz {

inline constexpr const char* MsgInvalidNumber = "Invalid number";
inline constexpr const char* MsgIntegerRequired = "An integer is required";
inline constexpr const char* MsgInvalidValue = "Invalid value";
inline constexpr const char* MsgInvalidDenominator = "Invalid denominator";
inline constexpr const char* CaptionLongCalculation = "Long calculation";

} // namespace qz
