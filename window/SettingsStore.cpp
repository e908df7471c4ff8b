// The persisted settings.
#include "SettingsStore.h"

#include "CalcState.h"
#include "IniFile.h"

#include <charconv>
#include <string>
#include <system_error>

namespace qz {

namespace {

// Loads the file anew on each call. No settings folder, no such value and text that is not a whole
// number all give nullopt, so each reader below applies its own default.
std::optional<long> readInteger(const char* name) {
    const std::filesystem::path path = SettingsFilePath();
    if (path.empty()) return std::nullopt;
    const std::optional<std::string> text = IniFile::load(path).value(SettingsSection, name);
    if (!text) return std::nullopt;
    long v = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    // from_chars takes a minus sign but no plus, so "+128" has its sign skipped to read as 128.
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, v);
    // Comparing end with last refuses trailing text: "128x" stops at the x and counts as no value,
    // not as 128.
    if (ec != std::errc{} || end != last) return std::nullopt;
    return v;
}

bool storeText(const char* name, const std::string& value) {
    const std::filesystem::path path = SettingsFilePath();
    if (path.empty()) return false;
    // The file is loaded first because save writes the whole of it: the other settings must be in
    // there too.
    IniFile ini = IniFile::load(path);
    ini.setValue(SettingsSection, name, value);
    return ini.save(path);
}

} // namespace

std::filesystem::path SettingsFilePath() {
    const std::filesystem::path config = XdgFolder("XDG_CONFIG_HOME", ".config");
    // An empty folder stays empty, which callers test for; appending to it would give a path
    // relative to the working directory.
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

bool ReadUseEcm() {
    const std::optional<long> v = readInteger(KeyUseEcm);
    // A missing or unreadable value means on here, whereas digit grouping and primality proving
    // then read as off.
    return !v || *v != 0;
}

unsigned ReadSieveThreads() {
    const std::optional<long> v = readInteger(KeySieveThreads);
    // Zero stands for no usable setting: a missing value, -3 or MaxSieveThreads + 1 all give it.
    // The range test comes before the cast, so a negative number cannot turn into a huge unsigned
    // one.
    return v && *v >= 1 && *v <= MaxSieveThreads ? static_cast<unsigned>(*v) : 0;
}

bool StoreUseEcm(bool on) {
    return storeText(KeyUseEcm, on ? "1" : "0");
}

bool ReadProvePrimality() {
    const std::optional<long> v = readInteger(KeyProvePrimality);
    return v && *v != 0;
}

bool StoreProvePrimality(bool on) {
    return storeText(KeyProvePrimality, on ? "1" : "0");
}

bool StoreFloatPrecision(long bits) {
    return storeText(KeyFloatPrecision, std::to_string(bits));
}

bool StoreDigitGrouping(bool on) {
    return storeText(KeyDigitGrouping, on ? "1" : "0");
}

} // namespace qz
