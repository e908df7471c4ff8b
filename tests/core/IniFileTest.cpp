// The ini codec: names kept as written, malformed text read as far as it makes sense, edits in
// file order, and saves that leave either the old file or the new one, never a part.
#include "IniFile.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qz::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> folderListing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(IniFile, KeepsNamesAsWrittenAndFindsThemInAnyCase) {
    IniFile ini = IniFile::parse("; comment\n[Other]\nx=1\n\n[quanzop]\r\nfp precision = 64\r\n");
    ini.setValue("Quanzop", "Digit Grouping", "1");
    ini.setValue("QUANZOP", "FP Precision", "128");
    EXPECT_EQ(ini.value("Quanzop", "FP PRECISION"), "128");
    EXPECT_EQ(ini.text(), "[Other]\nx=1\n\n[quanzop]\nfp precision=128\nDigit Grouping=1\n");
    EXPECT_FALSE(ini.value("Quanzop", "Missing").has_value());
    EXPECT_FALSE(ini.value("Missing", "x").has_value());
}

TEST(IniFile, SkipsWhatIsNotASectionOrAValue) {
    const IniFile ini = IniFile::parse("orphan=1\n[broken\nlost=2\n[S]\n=3\njunk line\nv=a=b\n");
    EXPECT_FALSE(ini.value("S", "orphan").has_value());
    EXPECT_FALSE(ini.value("broken", "lost").has_value());
    EXPECT_EQ(ini.value("S", "v"), "a=b");
    EXPECT_EQ(ini.text(), "[S]\nv=a=b\n");
}

TEST(IniFile, EditsKeepFileOrderAndIgnoreCase) {
    IniFile ini = IniFile::parse("[A]\nx=1\ny=2\nz=3\n[Slot 1]\nn=5\n[B]\nk=v\n");
    EXPECT_EQ(ini.keys("a"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"A", "Slot 1", "B"}));

    EXPECT_TRUE(ini.removeValue("A", "Y"));
    EXPECT_FALSE(ini.removeValue("A", "y"));
    EXPECT_FALSE(ini.removeValue("Missing", "x"));
    ini.setValue("A", "y", "again"); // a value added back goes last
    EXPECT_EQ(ini.keys("A"), (std::vector<std::string>{"x", "z", "y"}));

    EXPECT_TRUE(ini.hasSection("slot 1"));
    EXPECT_TRUE(ini.eraseSection("SLOT 1"));
    EXPECT_FALSE(ini.hasSection("Slot 1"));
    EXPECT_FALSE(ini.eraseSection("Slot 1"));
    EXPECT_TRUE(ini.keys("Slot 1").empty());
    EXPECT_EQ(ini.text(), "[A]\nx=1\nz=3\ny=again\n\n[B]\nk=v\n");

    // A section whose last value went stays, empty, until it is erased.
    EXPECT_TRUE(ini.removeValue("B", "k"));
    EXPECT_TRUE(ini.hasSection("B"));
    EXPECT_EQ(IniFile::parse(ini.text()).sections(), (std::vector<std::string>{"A", "B"}));
}

TEST(IniFile, SaveWritesNewFoldersAndReadsBackTheSame) {
    TempFolder tmp;
    const fs::path file = tmp.path() / "new" / "folder" / "vedavozude.ini";
    EXPECT_TRUE(IniFile::load(file).sections().empty()); // missing reads as empty

    IniFile ini;
    ini.setValue("Quanzop", "FP Precision", "2048");
    ini.setValue("Slot 7", "N", "1234567");
    ASSERT_TRUE(ini.save(file));
    EXPECT_EQ(readFile(file), ini.text());
    EXPECT_EQ(IniFile::load(file).text(), ini.text());
    EXPECT_EQ(folderListing(file.parent_path()), std::vector<std::string>{"vedavozude.ini"});

    // A second save replaces the file and keeps the permissions it was given.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ini.eraseSection("Slot 7");
    ASSERT_TRUE(ini.save(file));
    EXPECT_EQ(readFile(file), "[Quanzop]\nFP Precision=2048\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(folderListing(file.parent_path()), std::vector<std::string>{"vedavozude.ini"});
}

TEST(IniFile, SaveThroughASymbolicLinkKeepsTheLink) {
    TempFolder tmp;
    fs::create_directory(tmp.path() / "dotfiles");
    const fs::path target = tmp.path() / "dotfiles" / "Quanzop.ini";
    const fs::path link = tmp.path() / "Quanzop.ini";
    writeFile(target, "[Quanzop]\nDigit Grouping=0\n");
    fs::create_symlink(target, link);

    IniFile ini = IniFile::load(link);
    ini.setValue("Quanzop", "Digit Grouping", "1");
    ASSERT_TRUE(ini.save(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(target), "[Quanzop]\nDigit Grouping=1\n");
}

// Runs `save` in a child process after `prepare` (which may lower the child's rights or
// limits); the child's answer, or nothing when `prepare` could not be done.
std::optional<bool> saveInChild(const std::function<bool()>& prepare,
                                const std::function<bool()>& save) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!prepare()) _exit(2);
        _exit(save() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
    return WEXITSTATUS(status) == 1;
}

TEST(IniFile, FailedSaveLeavesTheOldFileWhole) {
    const std::string oldText = "[Quanzop]\nFP Precision=64\n";
    IniFile bigger;
    for (int i = 0; i < 10; ++i)
        bigger.setValue("Slot " + std::to_string(i), "N", std::string(20, '7'));

    const struct {
        const char* name;
        mode_t folderMode;
        std::function<bool()> prepare;
    } cases[] = {
        // A folder the user may not write to: root may, so the child gives up root first.
        {"read-only folder", 0555,
         [] { return getuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }},
        // A write that stops part-way, as on a full disk: files may not grow past 100 bytes.
        {"write cut short", 0755,
         [] {
             signal(SIGXFSZ, SIG_IGN);
             const rlimit small{100, 100};
             return setrlimit(RLIMIT_FSIZE, &small) == 0;
         }},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        const fs::path folder = tmp.path() / "settings";
        fs::create_directory(folder);
        const fs::path file = folder / "Quanzop.ini";
        writeFile(file, oldText);
        // Readable and searchable by the unprivileged child; writable only where a case says.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);

        const std::optional<bool> saved = saveInChild(c.prepare, [&] { return bigger.save(file); });
        if (!saved) {
            ADD_FAILURE() << c.name << ": the child could not set up the failure";
            continue;
        }
        EXPECT_FALSE(*saved) << c.name;
        EXPECT_EQ(readFile(file), oldText) << c.name;
        EXPECT_EQ(folderListing(folder), std::vector<std::string>{"Quanzop.ini"}) << c.name;
    }
}

} // namespace
} // namespace qz::test
