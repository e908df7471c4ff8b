// The two persisted settings and the application-data folder.
#include "SettingsStore.h"

#include "CalcState.h"
#include "IniFile.h"

#include <charconv>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qz {

namespace {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

// The XDG rule: a variable that is unset, empty or not absolute is ignored.
std::filesystem::path xdgFolder(const char* variable, const char* underHome) {
    if (const char* v = std::getenv(variable); v && *v == '/') return v;
    const std::filesystem::path home = homeFolder();
    return home.empty() ? home : home / underHome;
}

std::optional<long> readInteger(const char* name) {
    const std::filesystem::path path = SettingsFilePath();
    if (path.empty()) return std::nullopt;
    const std::optional<std::string> text = IniFile::load(path).value(SettingsSection, name);
    if (!text) return std::nullopt;
    long v = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return v;
}

bool storeText(const char* name, const std::string& value) {
    const std::filesystem::path path = SettingsFilePath();
    if (path.empty()) return false;
    IniFile ini = IniFile::load(path);
    ini.setValue(SettingsSection, name, value);
    return ini.save(path);
}

} // namespace

std::filesystem::path SettingsFilePath() {
    const std::filesystem::path config = xdgFolder("XDG_CONFIG_HOME", ".config");
    return config.empty() ? config : config / "Harlune" / "Quanzop.ini";
}

long ReadFloatPrecision() {
    const std::optional<long> v = readInteger(KeyFloatPrecision);
    // A value the precision box could not hold is as good as no value.
    if (!v || *v < 1 || *v > MaxFloatPrecision) return DefaultFloatPrecision;
    return *v;
}

bool ReadDigitGrouping() {
    const std::optional<long> v = readInteger(KeyDigitGrouping);
    return v && *v != 0;
}

bool StoreFloatPrecision(long bits) {
    return storeText(KeyFloatPrecision, std::to_string(bits));
}

bool StoreDigitGrouping(bool on) {
    return storeText(KeyDigitGrouping, on ? "1" : "0");
}

std::optional<std::filesystem::path> FindAppDataFolder() {
    const std::filesystem::path data = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (data.empty()) return std::nullopt;
    const std::filesystem::path folder = data / AppDataFolderName;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

} // namespace qz
