// Where the program keeps its files, by the XDG base directories: the settings under the config
// home, the sieve's saved states and relation files in the application-data folder.
#pragma once

#include <filesystem>
#include <optional>

namespace qz {

inline constexpr const char* AppDataFolderName = "Quanzo Plus";
inline constexpr const char* MsgNoAppDataFolder = "Can not retrieve the Application Data folder";

// $variable when it holds an absolute path (XDG ignores an unset, empty or relative one), else
// `underHome` in the home folder; empty when there is no home folder either.
std::filesystem::path XdgFolder(const char* variable, const char* underHome);

// $XDG_DATA_HOME/Quanzo Plus (default ~/.local/share/Quanzo Plus), created when missing;
// nothing when no such folder can be found or made.
std::optional<std::filesystem::path> AppDataFolder();

} // namespace qz
