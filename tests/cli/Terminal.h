// What a terminal shows for a stream of text: carriage return, backspace and line feed move the
// cursor, other characters overwrite; trailing blanks of each line dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

inline std::vector<std::string> screenLines(std::string_view raw) {
    std::vector<std::string> lines{""};
    std::size_t col = 0;
    for (const char c : raw) {
        std::string& line = lines.back();
        if (c == '\r') {
            col = 0;
        } else if (c == '\b') {
            col = col ? col - 1 : 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else {
            if (line.size() <= col) line.resize(col + 1, ' ');
            line[col++] = c;
        }
    }
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1);
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

} // namespace qz::test
