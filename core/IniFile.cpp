// Ini text in and out, names kept as written; saves replace the file in one rename.
#include "IniFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qz {

namespace fs = std::filesystem;

namespace {

// Parses ini text into an ordered list of sections holding ordered pairs, finds names by
// case-blind linear scans, and writes the same structure back as text. Reading runs from read to
// parse, which stores values through setValue, so duplicates in a file merge just as repeated
// calls would. Saving writes to a temporary file beside the target, syncs and closes it, and only
// then renames it; that order keeps a half-written file from taking the old one's place. Comments
// and skipped lines are not held in memory, so a load followed by a save drops them.
std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The casts are needed because tolower is undefined for negative char values. Folding goes byte by
// byte, so the letters of a multi-byte UTF-8 character are not matched across case.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        // A signal that arrives before anything was written is no failure. A short write is none
        // either: the loop goes on with the remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A settings file kept as a symbolic link (into a folder of dotfiles, say) stays a link: the
// save replaces the file it points to.
fs::path replacedFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path target = fs::canonical(path, ec);
    // canonical needs an existing target, so a dangling link falls back to its own path and the
    // rename then replaces the link itself.
    return ec ? path : target;
}

// The rename is only durable once the folder's entry is on the disk too; a folder that cannot
// be opened or synced costs that guarantee, not the save.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Far beyond any ini this program writes; a bigger file is no ini of ours.
constexpr off_t MaxFileBytes = 64 << 20;

} // namespace

// `error` must be empty on entry: after the descriptor is closed it alone decides between success
// and nullopt, so text left from an earlier call would turn a good read into a failure.
std::optional<IniFile> IniFile::read(const fs::path& path, std::string& error) {
    // Non-blocking, so that a FIFO in the file's place is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return IniFile{};
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (st.st_size > MaxFileBytes) {
        error = "file too large";
    } else {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = std::strerror(errno);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            // The size from fstat is only a snapshot and the file may grow during the read, so the
            // limit is checked again on the bytes received.
            if (text.size() > static_cast<std::size_t>(MaxFileBytes)) {
                error = "file too large";
                break;
            }
        }
    }
    ::close(fd);
    if (!error.empty()) return std::nullopt;
    return parse(text);
}

IniFile IniFile::load(const fs::path& path) {
    std::string error;
    return read(path, error).value_or(IniFile{});
}

IniFile IniFile::parse(std::string_view text) {
    IniFile ini;
    // Editors on some systems start a UTF-8 file with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // On a last line without a newline `end` is npos, and `end + 1` would wrap to 0 and parse
        // the same text forever, so the rest is emptied explicitly.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                current = nullptr; // a broken header: its values belong to no section
                continue;
            }
            const std::string_view name = trimmed(line.substr(1, close - 1));
            current = ini.find(name);
            // A repeated header reopens the earlier section. emplace_back may move all sections,
            // but `current` is reassigned right here, and setValue below finds this section by
            // name and so adds none while `current` is in use.
            if (!current) current = &ini.sections_.emplace_back(Section{std::string(name), {}});
            continue;
        }
        // Only the first equals sign splits the line: "a=b=c" gives the name "a" and the value
        // "b=c".
        const size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos || eq == 0) continue;
        const std::string_view name = trimmed(line.substr(0, eq));
        if (name.empty()) continue;
        ini.setValue(current->name, name, trimmed(line.substr(eq + 1)));
    }
    return ini;
}

// The pointer leads into sections_, so adding or erasing a section can invalidate it.
IniFile::Section* IniFile::find(std::string_view section) {
    for (Section& s : sections_)
        if (sameName(s.name, section)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::find(std::string_view section) const {
    // Casting const away is harmless because the other overload changes nothing, and the result is
    // const again on return.
    return const_cast<IniFile*>(this)->find(section);
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view name) const {
    const Section* s = find(section);
    if (!s) return std::nullopt;
    for (const auto& [key, val] : s->values)
        if (sameName(key, name)) return val;
    return std::nullopt;
}

void IniFile::setValue(std::string_view section, std::string_view name, std::string_view value) {
    Section* s = find(section);
    if (!s) s = &sections_.emplace_back(Section{std::string(section), {}});
    // A match keeps its position and first spelling, and only the value changes: "Name" set to 1
    // and then "NAME" set to 2 leaves Name=2.
    for (auto& [key, val] : s->values)
        if (sameName(key, name)) {
            val = value;
            return;
        }
    s->values.emplace_back(std::string(name), std::string(value));
}

// Removing the last value leaves the section in place, so hasSection still finds it and text
// writes its bare header.
bool IniFile::removeValue(std::string_view section, std::string_view name) {
    Section* s = find(section);
    if (!s) return false;
    return std::erase_if(s->values, [&](const auto& kv) { return sameName(kv.first, name); }) > 0;
}

bool IniFile::eraseSection(std::string_view section) {
    return std::erase_if(sections_, [&](const Section& s) { return sameName(s.name, section); }) >
           0;
}

bool IniFile::hasSection(std::string_view section) const {
    return find(section) != nullptr;
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> names;
    for (const Section& s : sections_)
        names.push_back(s.name);
    return names;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> names;
    if (const Section* s = find(section))
        for (const auto& kv : s->values)
            names.push_back(kv.first);
    return names;
}

std::string IniFile::text() const {
    std::string out;
    for (const Section& s : sections_) {
        if (!out.empty()) out += '\n';
        out += '[' + s.name + "]\n";
        for (const auto& [key, val] : s.values)
            out += key + '=' + val + '\n';
    }
    return out;
}

bool IniFile::save(const fs::path& requested) const {
    const fs::path path = replacedFile(requested);
    // A bare file name has no parent path, and an empty path could be neither created nor opened
    // for the folder sync.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;

    // rename is atomic only within one file system, hence the same folder. mkostemp overwrites the
    // six X characters in this string, which then holds the real name for the rename or unlink.
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkstemp makes the file private; a file that exists keeps the permissions it had.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

    bool ok = writeAll(fd, text()) && ::fsync(fd) == 0;
    // close stands left of && so that it runs after a failed write too; otherwise the descriptor
    // would leak. Its own failure counts, as some file systems report write errors only then.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    syncFolder(folder);
    return true;
}

} // namespace qz
