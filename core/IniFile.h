// IniFile: a small reader/writer of ini text that keeps section and value names exactly as written.
//
// Names are matched without regard to case (as the settings were on the platform this program
// comes from), but a saved file spells them the way they were first written, blanks included
// ("FP Precision", not "FP%20Precision"). A missing file reads as empty, a UTF-8 byte-order mark
// is skipped, and a line that is not a section, a value or a comment is skipped. Values are single
// lines whose leading and trailing blanks do not survive a save and load.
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
    // The file's text, or nullopt with `error` set when the file exists but cannot be read (no
    // permission, not a regular file, an I/O error): a caller that deletes or overwrites things
    // on the strength of what the file says must not mistake that for an empty file.
    static std::optional<IniFile> read(const std::filesystem::path& path, std::string& error);
    // As read, with an unreadable file taken as empty (for settings, where that is harmless).
    static IniFile load(const std::filesystem::path& path);
    static IniFile parse(std::string_view text);

    std::optional<std::string> value(std::string_view section, std::string_view name) const;
    // Adds the section and the value when missing; a new value goes after the section's others.
    void setValue(std::string_view section, std::string_view name, std::string_view value);
    // Both return whether there was something to erase.
    bool removeValue(std::string_view section, std::string_view name);
    bool eraseSection(std::string_view section);

    bool hasSection(std::string_view section) const;
    // Names as written, in file order; empty for a missing section.
    std::vector<std::string> sections() const;
    std::vector<std::string> keys(std::string_view section) const;

    std::string text() const;
    // Replaces the file in one step, creating missing folders: the text goes to a temporary file
    // in the same folder, reaches the disk, and is renamed over the old file, so a crash or a full
    // disk leaves either the old file or the new one, never a part. False on any failure, with
    // the old file untouched and no temporary file left behind.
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
