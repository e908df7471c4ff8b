// The settings file: every kind of missing or malformed content read as the defaults. (The ini
// codec itself is tested with the core.)
#include "GuiFixture.h"

#include "SettingsStore.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>

namespace qz::test {
namespace {

// The folder has to be made first, because opening a QFile does not create it. ASSERT_TRUE returns
// from this helper only: a failed open marks the test as failed, but the caller runs on. The file
// is flushed and closed when f goes out of scope, before the caller reads any setting.
void writeSettings(const TempHome& home, const QByteArray& text) {
    QDir().mkpath(home.path("XDG_CONFIG_HOME") + "/Harlune");
    QFile f(home.settingsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

TEST(Settings, MissingFileGivesTheDefaultsAndStoringMakesIt) {
    TempHome home;
    EXPECT_EQ(ReadFloatPrecision(), 1024);
    EXPECT_FALSE(ReadDigitGrouping());
    EXPECT_TRUE(StoreDigitGrouping(true));
    EXPECT_TRUE(StoreFloatPrecision(2048));
    EXPECT_EQ(ReadFloatPrecision(), 2048);
    EXPECT_TRUE(ReadDigitGrouping());
    QFile f(home.settingsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Comparing the whole file pins down the section name, the key spelling, true written as 1 and
    // the final newline. It also shows that storing the second key kept the first.
    EXPECT_EQ(f.readAll(), "[Quanzop]\nDigit Grouping=1\nFP Precision=2048\n");
}

TEST_F(WindowTest, UseEcmIsKeptForTheNextStart) {
    // On by default; unticking it is stored at once and read back by the next window.
    auto* ecm = get<QCheckBox>("chkUseEcm");
    EXPECT_TRUE(ecm->isChecked());
    ecm->setChecked(false);
    EXPECT_FALSE(ReadUseEcm());
    QFile f(home.settingsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("Use ECM=0\n"));
    // Destroying the window also destroys the check box, so ecm must not be used from here on; the
    // last check looks the control up again.
    window.reset();
    openWindow();
    EXPECT_FALSE(get<QCheckBox>("chkUseEcm")->isChecked());
}

// A precision counts only if the whole value is a number in range: 0, 300000001 and "64x" all give
// 1024, while blanks around 64 are ignored. Grouping takes any of the nonzero integers tried here,
// 2 and -1, as true, but "yes" and an empty value give false.
TEST(Settings, MalformedValuesReadAsTheDefaults) {
    struct Case {
        const char* file;
        long precision;
        bool grouping;
    };
    for (const Case& c : {Case{"[Quanzop]\nFP Precision=abc\nDigit Grouping=yes\n", 1024, false},
                          Case{"[Quanzop]\nFP Precision=\nDigit Grouping=\n", 1024, false},
                          Case{"[Quanzop]\nFP Precision=0\nDigit Grouping=2\n", 1024, true},
                          Case{"[Quanzop]\nFP Precision=300000001\n", 1024, false},
                          Case{"[Quanzop]\nFP Precision=99999999999999999999\n", 1024, false},
                          Case{"[Quanzop]\nFP Precision=64x\nDigit Grouping=-1\n", 1024, true},
                          Case{"[Other]\nFP Precision=64\nDigit Grouping=1\n", 1024, false},
                          Case{"\x00\xff\xfe garbage", 1024, false},
                          Case{"[Quanzop]\nFP Precision= 64 \nDigit Grouping=0\n", 64, false}}) {
        // Declared inside the loop so that each case has a home of its own and no file from the
        // case before.
        TempHome home;
        writeSettings(home, QByteArray(c.file));
        EXPECT_EQ(ReadFloatPrecision(), c.precision) << c.file;
        EXPECT_EQ(ReadDigitGrouping(), c.grouping) << c.file;
    }
}

TEST(Settings, ConfigHomeFallsBackToTheHomeFolder) {
    TempHome home;
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsFilePath(), std::filesystem::path(home.path("HOME").toStdString()) /
                                      ".config/Harlune/Quanzop.ini");
    // The XDG rules allow only absolute paths here, so a relative one is ignored. Taking
    // parent_path() twice strips the file name and the "Harlune" folder, which leaves the .config
    // folder to compare.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(SettingsFilePath().parent_path().parent_path(),
              std::filesystem::path(home.path("HOME").toStdString()) / ".config");
}

TEST(Settings, UnwritableFileIsReportedNotThrown) {
    TempHome home;
    // A plain file stands where the configuration folder should be. No folder can be made beneath
    // it, even by a user whom permission bits would not stop.
    QFile blocker(home.path("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setenv("XDG_CONFIG_HOME", qPrintable(home.path("blocked")), 1);
    EXPECT_FALSE(StoreFloatPrecision(64));
    // The failed store leaves no trace: the default comes back, not the 64.
    EXPECT_EQ(ReadFloatPrecision(), 1024);
}

} // namespace
} // namespace qz::test
