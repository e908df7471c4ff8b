// Ini text in and out, names kept as written.
#include "IniFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qz {

namespace {

// Parses ini text into an ordered list of sections, each with an ordered list of name and value
// pairs, and writes that list back out. Loading goes through parse, which stores values by the
// same setValue that callers use, so both follow one rule for duplicates. Saving renders the list
// with text() and replaces the file by a rename.
std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 can be,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

IniFile IniFile::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

IniFile IniFile::parse(std::string_view text) {
    IniFile ini;
    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack a line feed; the rest then becomes empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                current = nullptr; // a broken header: its values belong to no section
                continue;
            }
            const std::string_view name = trimmed(line.substr(1, close - 1));
            // A section header that appears twice, in whatever case, continues the first section,
            // so its values are merged there.
            current = ini.find(name);
            if (!current) current = &ini.sections_.emplace_back(Section{std::string(name), {}});
            continue;
        }
        // Only the first "=" splits the line: "a=b=c" stores "b=c" under "a". Lines before the
        // first header have no section and are dropped.
        const size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos || eq == 0) continue;
        const std::string_view name = trimmed(line.substr(0, eq));
        if (name.empty()) continue;
        // The section already exists, so setValue adds none and the pointer current stays valid;
        // growing sections_ could move its elements.
        ini.setValue(current->name, name, trimmed(line.substr(eq + 1)));
    }
    return ini;
}

IniFile::Section* IniFile::find(std::string_view section) {
    for (Section& s : sections_)
        if (sameName(s.name, section)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::find(std::string_view section) const {
    return const_cast<IniFile*>(this)->find(section);
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view name) const {
    const Section* s = find(section);
    if (!s) return std::nullopt;
    for (const auto& [key, val] : s->values)
        if (sameName(key, name)) return val;
    return std::nullopt;
}

// An existing name keeps its place and its first spelling and only the value changes, so of
// duplicate lines in a file the last one wins.
void IniFile::setValue(std::string_view section, std::string_view name, std::string_view value) {
    Section* s = find(section);
    if (!s) s = &sections_.emplace_back(Section{std::string(section), {}});
    for (auto& [key, val] : s->values)
        if (sameName(key, name)) {
            val = value;
            return;
        }
    s->values.emplace_back(std::string(name), std::string(value));
}

// Comments and skipped lines are not stored by parse, so they do not come back when a loaded file
// is saved.
std::string IniFile::text() const {
    std::string out;
    for (const Section& s : sections_) {
        // Puts a blank line between sections but none before the first.
        if (!out.empty()) out += '\n';
        out += '[' + s.name + "]\n";
        for (const auto& [key, val] : s.values)
            out += key + '=' + val + '\n';
    }
    return out;
}

bool IniFile::save(const std::filesystem::path& path) const {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return false;
    std::filesystem::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text();
        // Flushing here brings out a write error while the old file is still untouched.
        if (!out.flush()) return false;
    }
    // The stream is closed by the end of its block, so the rename moves a finished file.
    std::filesystem::rename(temp, path, ec);
    if (!ec) return true;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return false;
}

} // namespace qz
