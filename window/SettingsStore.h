// Where the window keeps its two settings, by the XDG base directories.
//
// Settings: $XDG_CONFIG_HOME/Harlune/Quanzop.ini (default ~/.config), section [Quanzop], values
// "FP Precision" (decimal bits), "Digit Grouping", "Use ECM" and "Prove Primality" ("1"/"0"), and
// "Sieve Threads" (the sieving threads of the Factoring tab; 0 or none: one per core), which only
// the file sets. The file is opened for each read or write; a missing file, value or malformed
// text reads as the default, never as an error.
#pragma once

#include "AppFolders.h"

#include <filesystem>
#include <optional>

namespace qz {

inline constexpr const char* SettingsSection = "Quanzop";
inline constexpr const char* KeyFloatPrecision = "FP Precision";
inline constexpr const char* KeyDigitGrouping = "Digit Grouping";
inline constexpr const char* KeyUseEcm = "Use ECM";
inline constexpr const char* KeySieveThreads = "Sieve Threads";
inline constexpr long MaxSieveThreads = 1024;
inline constexpr const char* KeyProvePrimality = "Prove Primality";

// Empty when neither the XDG variable nor a home folder can be found.
std::filesystem::path SettingsFilePath();

long ReadFloatPrecision();
bool ReadDigitGrouping();
// The Factoring tab's "Use ECM before the sieve"; on unless stored off.
bool ReadUseEcm();
// The Factoring tab's sieving threads, 1..MaxSieveThreads; 0 (one per core) when not set or
// out of range.
unsigned ReadSieveThreads();
// False when the file could not be written (the setting still applies for this session).
bool StoreFloatPrecision(long bits);
bool StoreDigitGrouping(bool on);
bool StoreUseEcm(bool on);
// The Primality Testing tab's "Prove primality (certificate)"; off unless stored on.
bool ReadProvePrimality();
bool StoreProvePrimality(bool on);

} // namespace qz
