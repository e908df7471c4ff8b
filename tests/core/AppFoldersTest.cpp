// The XDG folders: the variable when it is an absolute path, else the folder under home; the
// application-data folder made when missing, and nothing when it cannot be.
#include "AppFolders.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace qz::test {
namespace {

namespace fs = std::filesystem;

// Sets (or with nullptr unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppFolders, DataFolderFollowsTheXdgRuleAndIsMade) {
    TempFolder tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path data = tmp.path() / "data";
    const std::string relative = "relative/data";
    const struct {
        const char* xdgDataHome;
        fs::path expected;
    } cases[] = {
        {data.c_str(), data / "Quanzo Plus"},
        {nullptr, home / ".local/share/Quanzo Plus"},
        {"", home / ".local/share/Quanzo Plus"},
        {relative.c_str(), home / ".local/share/Quanzo Plus"},
    };
    ScopedEnv homeEnv("HOME", home.c_str());
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(AppDataFolder(), std::optional<fs::path>(c.expected)) << c.expected;
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
    }
}

TEST(AppFolders, DataFolderThatCannotBeMadeIsNothing) {
    TempFolder tmp;
    const fs::path blocker = tmp.path() / "a file";
    std::ofstream(blocker) << "in the way";
    ScopedEnv xdg("XDG_DATA_HOME", blocker.c_str());
    EXPECT_EQ(AppDataFolder(), std::nullopt);
}

} // namespace
} // namespace qz::test
