// The check of the boxes that take a whole number: plain numbers exactly as the operand check
// reads them, anything else as an expression, with one message for what cannot be read.
#include "OperandCheck.h"
#include "NumberText.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(CheckNumberOrExpression, PlainNumbersAsBeforeExpressionsByValue) {
    struct Case {
        const char* text;
        int base;
        int kind;
        const char* value;      // the text afterwards, for okInteger and okFloat
        const char* expression; // what the caller is told was typed; "" for a plain number
        const char* message;    // "" for none
    };
    const Case cases[] = {
        {" 1,234 ", 10, okInteger, "1234", "", ""},
        {"+0012", 10, okInteger, "0012", "", ""}, // a plain number keeps its digits
        {"FF", 16, okInteger, "FF", "", ""},
        {"2.5", 10, okFloat, "2.5", "", ""},
        {"1@5", 10, okFloat, "1@5", "", ""},
        {"12x", 10, okInvalid, "", "", "Invalid number"},
        {"+-12", 10, okInvalid, "", "", "Invalid number"},
        {"1 234", 10, okInvalid, "", "", "Invalid number"},
        {"", 10, okInvalid, "", "", "Invalid number"},
        {" 2^64+1 ", 10, okInteger, "18446744073709551617", "2^64+1", ""},
        {"ff + 1", 16, okInteger, "100", "ff + 1", ""},
        {"-2^3", 10, okInteger, "-8", "-2^3", ""},
        {"  2^^3", 10, okInvalid, "", "",
         "Invalid expression at 5: a number is expected before '^'"},
        {"(10^9)!", 10, okInvalid, "", "",
         "Result too large at 7: this n! would have about 8,565,705,523 digits; an expression "
         "may have at most 20,201,781 digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        test::RecordingHost host;
        std::string text = c.text;
        std::string expression;
        EXPECT_EQ(CheckNumberOrExpressionShown(text, c.base, host, &expression), c.kind);
        if (c.kind != okInvalid) {
            EXPECT_EQ(text, c.value);
        }
        EXPECT_EQ(expression, c.expression);
        if (*c.message) {
            EXPECT_EQ(host.messages, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(host.messages.empty());
        }
    }
}

} // namespace
} // namespace qz
