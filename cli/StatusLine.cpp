// Status and progress texts on stderr: live on a terminal, lines with --progress, else none.
#include "StatusLine.h"

#include <ostream>
#include <string>

namespace qz::cli {

namespace {

// One screen line: the window's texts may hold line breaks (CR LF) or tabs.
std::string oneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return line;
}

} // namespace

void StatusLine::setMode(Mode mode, std::function<std::size_t()> width) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    width_ = std::move(width);
}

void StatusLine::status(std::string_view text) {
    std::lock_guard lock(mutex_);
    show(text);
}

void StatusLine::progress(std::string_view text, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Off || ended_) return;
    const Clock::duration interval = mode_ == Mode::Live ? LiveInterval : LinesInterval;
    if (lastProgress_ && now - *lastProgress_ < interval) return;
    lastProgress_ = now;
    show(text);
}

void StatusLine::clear() {
    std::lock_guard lock(mutex_);
    wipe();
}

void StatusLine::message(std::string_view text) {
    std::lock_guard lock(mutex_);
    wipe();
    ended_ = true;
    err_ << text << '\n' << std::flush;
}

void StatusLine::show(std::string_view text) {
    if (mode_ == Mode::Off || ended_) return;
    std::string line = oneLine(text);
    if (mode_ == Mode::Lines) {
        err_ << line << '\n' << std::flush;
        return;
    }
    const std::size_t columns = width_ ? width_() : 80;
    // The last column stays free: a terminal that wraps on it would leave the cursor a line down.
    if (columns > 1 && line.size() > columns - 1) line.resize(columns - 1);
    std::string out = '\r' + line;
    if (shownChars_ > line.size()) {
        const std::size_t rest = shownChars_ - line.size();
        out.append(rest, ' ');
        out.append(rest, '\b');
    }
    shownChars_ = line.size();
    err_ << out << std::flush;
}

void StatusLine::wipe() {
    if (shownChars_ == 0) return;
    err_ << '\r' << std::string(shownChars_, ' ') << '\r' << std::flush;
    shownChars_ = 0;
}

} // namespace qz::cli
