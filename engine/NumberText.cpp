// Number text: operand check, digit grouping and the display form of floating results.
#include "NumberText.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace qz {

namespace {

// Taking an unsigned char keeps bytes from 0x80 up, such as those of UTF-8 text, from turning
// negative where char is signed and passing as blanks.
bool isBlankOrControl(unsigned char c) {
    return c <= 0x20;
}

// Upper case only: base 2 gives '1', base 16 gives 'A' + 5 = 'F'. IsInvalidNumber adds the
// lower-case letters itself.
char highestDigit(int base) {
    return base <= 10 ? static_cast<char>('0' + base - 1) : static_cast<char>('A' + base - 11);
}

std::size_t countOf(std::string_view s, char c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// A sign may only stand first, and never alone.
bool signMisplaced(std::string_view part, char sign) {
    auto pos = part.find(sign);
    if (pos == std::string_view::npos) return false;
    // Looks at the first occurrence only, so "-5-3" passes here; the caller has to count the signs
    // as well.
    return pos != 0 || part.size() == 1;
}

// Separators may stand only directly left of a complete group of three integer digits,
// never first and never right after the sign.
bool groupingFails(std::string_view m, char sep) {
    // This early return also covers an empty mantissa, so m[0] at the end has a character to read.
    if (m.find(sep) == std::string_view::npos) return false;
    std::size_t point = m.find(RadixPoint);
    if (point != std::string_view::npos) {
        if (m.find(sep, point) != std::string_view::npos) return true;
    } else {
        point = m.size();
    }
    // Zero-based walk from the radix point leftwards; k counts the steps taken.
    for (std::size_t q = point, k = 0; q >= 1; --q, ++k) {
        // At q == m.size() there is no character yet. In 1,234,567 the separators are met at k = 4
        // and k = 8, while in 1,23 the separator is met at k = 3 and fails.
        if (q < m.size() && m[q] == sep) {
            // The count alone would let "-,123" through, since its separator sits at k = 4.
            if (m[q - 1] == '-') return true;
            if (k % 4 != 0) return true;
        }
    }
    // The loop stops at q = 1, so a separator in the very first place, as in ",123", is caught
    // here.
    return m[0] == sep;
}

} // namespace

char GroupSeparator(int base) {
    return base == 10 ? ',' : ' ';
}

std::string TrimText(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && isBlankOrControl(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && isBlankOrControl(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text.substr(b, e - b));
}

// True means refused. Only leading blanks are skipped: a trailing one counts as a stray character
// in base 10 and as a misplaced separator in other bases, so callers trim first.
bool IsInvalidNumber(std::string_view text, int base) {
    const char sep = GroupSeparator(base);
    const char top = highestDigit(base);

    std::size_t start = 0;
    while (start < text.size() && isBlankOrControl(static_cast<unsigned char>(text[start])))
        ++start;
    const std::string_view s = text.substr(start);
    if (s.empty()) return true;

    // Letters count in either case; everything from "0" to the base's highest digit is allowed
    // as a character (the engine refuses ":" to "?" later).
    std::array<bool, 256> allowed{};
    for (int c = '0'; c <= top; ++c) {
        allowed[static_cast<unsigned char>(c)] = true;
        if (c >= 'A' && c <= 'Z') allowed[static_cast<unsigned char>(c - 'A' + 'a')] = true;
    }
    for (char c : {RadixPoint, sep, '+', '-', ExponentMark})
        allowed[static_cast<unsigned char>(c)] = true;

    // The mantissa m and the exponent x are checked apart because each may carry its own sign,
    // while a radix point and grouping are allowed in the mantissa only.
    const std::size_t at = s.find(ExponentMark);
    const std::string_view m = at == std::string_view::npos ? s : s.substr(0, at);
    const std::string_view x = at == std::string_view::npos ? std::string_view{} : s.substr(at + 1);

    if (at != std::string_view::npos && at + 1 == s.size()) return true;
    if (x.find(RadixPoint) != std::string_view::npos) return true;
    if (x.find(sep) != std::string_view::npos) return true;
    for (char c : s) {
        if (!allowed[static_cast<unsigned char>(c)]) return true;
    }
    if (countOf(s, RadixPoint) >= 2) return true;
    if (countOf(s, ExponentMark) >= 2) return true;
    // Together with signMisplaced this leaves at most one sign in each part: "--5" fails the
    // count, "+-5" fails because its minus is not first.
    if (countOf(m, '-') >= 2 || countOf(x, '-') >= 2) return true;
    if (countOf(m, '+') >= 2 || countOf(x, '+') >= 2) return true;
    if (signMisplaced(m, '-') || signMisplaced(m, '+') || signMisplaced(x, '-') ||
        signMisplaced(x, '+'))
        return true;
    return groupingFails(m, sep);
}

// Empty for valid text. Otherwise the first character that can't belong to a number in this base
// is named; if there is none, the characters are fine and their arrangement is at fault.
std::string InvalidNumberReason(std::string_view text, int base) {
    if (!IsInvalidNumber(text, base)) return {};
    const std::string s = TrimText(text);
    if (s.empty()) return "the box is empty";
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == RadixPoint || c == GroupSeparator(base) || c == '+' || c == '-' ||
            c == ExponentMark)
            continue;
        int value = -1;
        if (u >= '0' && u <= '9') value = u - '0';
        if (u >= 'a' && u <= 'z') value = u - 'a' + 10;
        if (u >= 'A' && u <= 'Z') value = u - 'A' + 10;
        if (value >= 0 && value < base) continue;
        const std::string shown = u > 0x20 && u < 0x7f ? std::string(1, c) : "?";
        // A letter or digit too large for the base gets its own message: G has the value 16, so
        // base 16 reports it as no digit of that base, while "$" keeps -1 and is no part of a
        // number.
        if (value >= 0) return "\"" + shown + "\" is not a digit in base " + std::to_string(base);
        return "\"" + shown + "\" is not part of a number";
    }
    return "a sign, radix point, \"@\" or digit separator is out of place";
}

// Drops separators wherever they stand, so the grouping must be checked beforehand: "1,2" would
// come out as 12.
std::string StripDigitGrouping(std::string_view text, int base) {
    const char sep = GroupSeparator(base);
    if (text.find(sep) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != sep) out.push_back(c);
    }
    return out;
}

namespace {

// Expects trimmed text that passed IsInvalidNumber. The kind follows the notation, not the value:
// "5." is floating. Only a leading plus is dropped; one in the exponent stays.
OperandKind normalise(std::string& text, int base) {
    text = StripDigitGrouping(text, base);
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    const bool floating =
        text.find(RadixPoint) != std::string::npos || text.find(ExponentMark) != std::string::npos;
    return floating ? okFloat : okInteger;
}

} // namespace

// Rewrites the text in place. Refused text is left trimmed, with its separators still in it.
OperandKind CheckOperand(std::string& text, int base) {
    text = TrimText(text);
    if (IsInvalidNumber(text, base)) return okInvalid;
    return normalise(text, base);
}

OperandKind CheckOperands(std::string& text1, std::string& text2, int base) {
    text1 = TrimText(text1);
    text2 = TrimText(text2);
    // Both are checked before either is normalised, so a bad second operand leaves the first with
    // its grouping. One floating operand makes the pair floating, but the integer's text is not
    // converted.
    if (IsInvalidNumber(text1, base) || IsInvalidNumber(text2, base)) return okInvalid;
    const OperandKind k1 = normalise(text1, base);
    const OperandKind k2 = normalise(text2, base);
    return (k1 == okFloat || k2 == okFloat) ? okFloat : okInteger;
}

// Without a radix point, everything after the sign counts as integer digits. For "-1234567" there
// are 7 digits, 2 groups and a lead of 1, giving "-1,234,567".
std::string InsertDigitGrouping(std::string_view text, int base) {
    const char sep = GroupSeparator(base);
    std::size_t point = text.find(RadixPoint);
    if (point == std::string_view::npos) point = text.size();
    // Integer digits left of the point, not counting a sign.
    const std::size_t first = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    const std::size_t digits = point > first ? point - first : 0;
    // The - 1 keeps a full leftmost group from getting a separator before it: 6 digits need one
    // separator, not two.
    const std::size_t groups = digits > 3 ? (digits - 1) / 3 : 0;

    std::string out;
    out.reserve(text.size() + groups);
    out.append(text.substr(0, first));
    std::size_t lead = digits - groups * 3; // length of the leftmost group
    out.append(text.substr(first, lead));
    for (std::size_t i = first + lead; i < point; i += 3) {
        out.push_back(sep);
        out.append(text.substr(i, 3));
    }
    out.append(text.substr(point));
    return out;
}

// Digits of the base that the precision is worth, to the nearest: 128 bits give 39 in base 10
// (38.53) and 32 in base 16.
long FloatDigits(long precisionBits, int base) {
    const double d = static_cast<double>(precisionBits) / std::log2(static_cast<double>(base));
    return static_cast<long>(std::nearbyint(d));
}

// The value is 0.d times base^e, with d carrying its own '-' when sign is negative. The result
// always has a radix point, so a whole number ends in one ("50.") and an empty d with e = 0 gives
// "0.".
std::string FormatFloatText(int sign, std::string d, long e, long floatDigits) {
    const bool neg = sign < 0;
    const std::size_t n = d.size();
    const std::size_t m = static_cast<std::size_t>(e < 0 ? -e : e);
    const std::size_t digitCount = n - (neg ? 1 : 0);

    // Too far from the point to write out. Moving the point behind the first digit lowers the
    // exponent by one: "15" with e = 40 and 30 float digits becomes 1.5 with exponent 39.
    if (n < m && m >= static_cast<std::size_t>(floatDigits)) {
        d.insert(neg ? 2 : 1, 1, RadixPoint);
        d.push_back(ExponentMark);
        d.append(std::to_string(e - 1));
        return d;
    }

    // Pad the digits up to the exponent; counting the digits without the sign keeps a negative
    // value such as -50 (digits "-5", exponent 2) from losing its zero.
    if (digitCount < m) d.append(m - digitCount, '0');
    std::string text;
    if (e < 0) {
        // "5" with e = -3 was padded to "500" and becomes ".000500"; the trimming and the leading
        // zero below make it "0.0005".
        text.reserve(d.size() + m + 2);
        if (neg) text.push_back('-');
        text.push_back(RadixPoint);
        text.append(m, '0');
        text.append(d, neg ? 1 : 0);
    } else {
        text = std::move(d);
        // The padding guarantees at least e digits here; inserting beyond the end of the string
        // would throw.
        text.insert(static_cast<std::size_t>(e) + (neg ? 1 : 0), 1, RadixPoint);
    }
    // Stops at the radix point at the latest, so the zeros of the integer part, as in "50.",
    // survive.
    while (!text.empty() && text.back() == '0')
        text.pop_back();

    if (!text.empty() && text[0] == RadixPoint) {
        text.insert(0, 1, '0');
    } else if (text.size() >= 2 && text[0] == '-' && text[1] == RadixPoint) {
        text.insert(1, 1, '0');
    }
    return text;
}

} // namespace qz
