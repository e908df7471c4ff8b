// IniFile: a small reader/writer of ini text that keeps section and value names exactly as written.
//
// Names are matched without regard to case (as the settings were on the platform this program
// comes from), but a saved file spells them the way they were first written, blanks included
// ("FP Precision", not "FP%20Precision"). Reading never fails: a missing file reads as empty and
// a line that is not a section, a value or a comment is skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz {

class IniFile {
public:
    static IniFile load(const std::filesystem::path& path);
    static IniFile parse(std::string_view text);

    std::optional<std::string> value(std::string_view section, std::string_view name) const;
    void setValue(std::string_view section, std::string_view name, std::string_view value);

    std::string text() const;
    // Writes through a temporary file and a rename, creating missing folders; false on failure.
    bool save(const std::filesystem::path& path) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    Section* find(std::string_view section);
    const Section* find(std::string_view section) const;

    std::vector<Section> sections_;
};

} // namespace qz
