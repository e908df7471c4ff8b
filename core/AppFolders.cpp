// The XDG folders and the application-data folder.
#include "AppFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace qz {

namespace {

// Resolves per-user folders from an environment variable first, then HOME, then the password
// database, and reports failure as an empty path or nullopt.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

} // namespace

std::filesystem::path XdgFolder(const char* variable, const char* underHome) {
    // The slash test also rejects an empty string, whose first character is the terminator.
    if (const char* v = std::getenv(variable); v && *v == '/') return v;
    const std::filesystem::path home = homeFolder();
    // An empty home has to stay empty: joined with underHome it would become a path relative to
    // the current folder.
    return home.empty() ? home : home / underHome;
}

std::optional<std::filesystem::path> AppDataFolder() {
    const std::filesystem::path data = XdgFolder("XDG_DATA_HOME", ".local/share");
    if (data.empty()) return std::nullopt;
    const std::filesystem::path folder = data / AppDataFolderName;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

} // namespace qz
