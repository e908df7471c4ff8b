// The status and progress line of quanzop-cli: what the window shows on its status line and
// progress labels, on stderr.
//
// On a terminal the line is live: each text rewrites it in place (carriage return), progress at
// most ten times a second, and the line is wiped before a message, a question or the result, so
// none of them starts after half a line. Elsewhere (a pipe, a log file) the texts appear only
// with --progress, each on a line of its own, progress at most once a second: a log of an
// hours-long run stays readable and a script that follows it is never more than a second behind.
// Progress that comes sooner is dropped, not queued; the next one shows the newer state. A
// message ends the line for good: it is the end of the action, and no status may follow it.
// Every call may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string_view>

namespace qz::cli {

class StatusLine {
public:
    using Clock = std::chrono::steady_clock;
    enum class Mode { Off, Lines, Live };
    static constexpr Clock::duration LiveInterval = std::chrono::milliseconds(100);
    static constexpr Clock::duration LinesInterval = std::chrono::seconds(1);

    explicit StatusLine(std::ostream& err) : err_(err) {}

    // `width` gives the terminal's columns for Live (a longer text is cut so that it cannot
    // wrap, which would defeat the carriage return); 80 when not given.
    void setMode(Mode mode, std::function<std::size_t()> width = {});

    void status(std::string_view text);
    void progress(std::string_view text, Clock::time_point now = Clock::now());
    // Wipes the live line; nothing to do in the other modes.
    void clear();
    // The message on a line of its own, in every mode, and no status or progress after it.
    void message(std::string_view text);

private:
    void show(std::string_view text);
    void wipe();

    std::mutex mutex_;
    std::ostream& err_;
    Mode mode_ = Mode::Off;
    std::function<std::size_t()> width_;
    std::size_t shownChars_ = 0; // of the live line on the screen
    bool ended_ = false;
    std::optional<Clock::time_point> lastProgress_;
};

} // namespace qz::cli
