// The status line of quanzop-cli: rewritten in place on a terminal, one line per text with
// --progress, throttled progress, and silence after a message.
#include "StatusLine.h"
#include "Terminal.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qz::cli {
namespace {

using qz::test::screenLines;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Times are passed in as offsets from this fixed point, so throttling is tested without sleeping.
constexpr StatusLine::Clock::time_point t0{};

// At width 30 the text is cut to 29 columns; the 29th is a space here, leaving 28 visible
// characters. Each later text is shorter than the one before (28, 19, then 18 characters), so
// leftovers of the old line would show up in the comparison.
TEST(StatusLine, LiveLineRewritesItselfInPlace) {
    std::ostringstream err;
    StatusLine line(err);
    line.setMode(StatusLine::Mode::Live, [] { return std::size_t{30}; });
    line.progress("relations found 100 of 5000, time left 10:00", t0);
    line.progress("relations found 101", t0 + 50ms);                          // too soon: dropped
    EXPECT_EQ(screenLines(err.str()), Lines{"relations found 100 of 5000,"}); // cut to 29 columns
    line.progress("relations found 900", t0 + 150ms);
    EXPECT_EQ(screenLines(err.str()), Lines{"relations found 900"});
    // The carriage return and the newline each become a space, hence the two spaces in the
    // expected line.
    line.status("Line one\r\nline two");
    EXPECT_EQ(screenLines(err.str()), Lines{"Line one  line two"});
    EXPECT_EQ(err.str().find('\n'), std::string::npos); // nothing scrolled

    line.clear();
    EXPECT_TRUE(screenLines(err.str()).empty());
}

// A message silences everything after it, even progress 10 seconds later, when throttling no
// longer applies.
TEST(StatusLine, MessageWipesTheLineAndEndsIt) {
    for (const auto mode :
         {StatusLine::Mode::Off, StatusLine::Mode::Lines, StatusLine::Mode::Live}) {
        std::ostringstream err;
        StatusLine line(err);
        line.setMode(mode);
        line.progress("relations found 100", t0);
        line.message("It is not a real number");
        line.status("Displaying...");
        line.progress("relations found 200", t0 + 10s);
        // In Lines mode the earlier progress text was already ended by a newline and stays; in
        // Live mode it is wiped, and in Off mode it was never written.
        const Lines before =
            mode == StatusLine::Mode::Lines ? Lines{"relations found 100"} : Lines{};
        Lines expected = before;
        expected.push_back("It is not a real number");
        EXPECT_EQ(screenLines(err.str()), expected) << static_cast<int>(mode);
    }
}

// Exactly one second after the last printed text is enough, so 1000 and 2000 pass. Dropped texts
// are not kept for later: 2500 never appears.
TEST(StatusLine, ProgressLinesComeAtMostOnceASecond) {
    std::ostringstream err;
    StatusLine line(err);
    line.setMode(StatusLine::Mode::Lines);
    for (int ms = 0; ms <= 2500; ms += 100)
        line.progress("at " + std::to_string(ms), t0 + std::chrono::milliseconds(ms));
    line.status("Displaying..."); // status texts are never held back
    EXPECT_EQ(err.str(), "at 0\nat 1000\nat 2000\nDisplaying...\n");
}

// No mode is set, so this also pins Off as the default. Clearing must write nothing when no line
// is showing.
TEST(StatusLine, OffShowsOnlyMessages) {
    std::ostringstream err;
    StatusLine line(err);
    line.status("Displaying...");
    line.progress("relations found 100", t0);
    line.clear();
    EXPECT_EQ(err.str(), "");
    line.message("Invalid value");
    EXPECT_EQ(err.str(), "Invalid value\n");
}

} // namespace
} // namespace qz::cli
