// The window as a whole: its controls are findable by their form names, the texts name this
// platform, the settings survive a restart, the data folder is made, F1 opens the right topic.
#include "GuiFixture.h"

#include "HelpWindow.h"
#include "SettingsStore.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTextBrowser>

#include <gmp.h>

#include <filesystem>

namespace qz::test {
namespace {

TEST_F(WindowTest, EverySelectableBoxIsOneControlOfASelectableKind) {
    for (const char* name : ThlLNC::SelectableBoxes()) {
        // The search covers the whole widget tree, so a count of 1 rules out both a missing
        // control and two controls sharing a name. It has to be an assertion, since front() on an
        // empty list is undefined.
        const auto found = window->findChildren<QWidget*>(QString::fromLatin1(name));
        ASSERT_EQ(found.size(), 1) << name;
        QWidget* w = found.front();
        EXPECT_TRUE(qobject_cast<TPasteRichEdit*>(w) || qobject_cast<QSpinBox*>(w) ||
                    qobject_cast<QLineEdit*>(w))
            << name;
        // A property that was never set comes back as an invalid QVariant, so this tests that a
        // Tag exists, not its value; a Tag of 0 would pass.
        EXPECT_TRUE(w->property("Tag").isValid()) << name;
    }
}

TEST_F(WindowTest, DefaultsOfTheControls) {
    struct SpinCase {
        const char* name;
        int min, max, value, tag;
    };
    // Each row gives name, minimum, maximum, starting value and Tag. 2147483647 is the largest
    // value an int spin box can hold, so those boxes have no upper limit of their own.
    for (const SpinCase& c :
         {SpinCase{"spBase", 2, 36, 10, 5}, SpinCase{"spPowerValue", 0, 2147483647, 2, 6},
          SpinCase{"spFactorial", 1, 2147483647, 2, 6}, SpinCase{"spBase2", 2, 36, 2, 7},
          SpinCase{"spnRabin", 1, 2147483647, 3, 6},
          SpinCase{"spConvergents", 1, 300000000, 1000000, 4},
          SpinCase{"spnOptPrec", 1, 300000000, 1024, 6}}) {
        auto* spin = get<QSpinBox>(c.name);
        EXPECT_EQ(spin->minimum(), c.min) << c.name;
        EXPECT_EQ(spin->maximum(), c.max) << c.name;
        EXPECT_EQ(spin->value(), c.value) << c.name;
        EXPECT_EQ(spin->property("Tag").toInt(), c.tag) << c.name;
    }
    // Must be checked before the click on rbMR below, which is what enables the box.
    EXPECT_FALSE(get<QSpinBox>("spnRabin")->isEnabled());
    EXPECT_EQ(get<QAbstractButton>("rbMR")->text(), "Miller-Rabin Method");
    get<QAbstractButton>("rbMR")->click();
    EXPECT_TRUE(get<QSpinBox>("spnRabin")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btPauseFactorization")->isEnabled());
    // isHidden() reports the button's own state. isVisible() would also be false merely because
    // the button's page is not the current one, and so would prove nothing.
    EXPECT_TRUE(get<QPushButton>("btAbortNextPrime")->isHidden());
    EXPECT_TRUE(get<QCheckBox>("chkPollard")->isChecked());
    EXPECT_EQ(get<QLineEdit>("edCDen")->text(), "1");
    EXPECT_EQ(get<QPushButton>("memSave2")->toolTip(), "Save Memory 2");
    EXPECT_EQ(get<QPushButton>("memClear3")->property("Tag").toInt(), 3);
    EXPECT_EQ(box("rchRest")->property("Tag").toInt(), 3);
    EXPECT_TRUE(box("rchRest")->isReadOnly());
    EXPECT_EQ(get<QLabel>("edSysStatus")->text(), "Ready...");
}

TEST_F(WindowTest, TextsNameThisPlatformAndTheLinkedGmp) {
    // Pointer size in bits: 8 bytes give "64", 4 bytes give "32".
    const QString bits = QString::number(sizeof(void*) * 8);
    EXPECT_EQ(window->windowTitle(), "Quanzo+ Calculator 2.5 (" + bits + "-bit edition)");
    EXPECT_EQ(get<QLabel>("lblAdvertiseName")->text(),
              "Quanzo+  Arbitrary Precision Calculator for " + PlatformName());
    const QString credit = get<QLabel>("lblGMP")->text();
    // gmp_version is the string held by the library in use at run time, so the label has to follow
    // that library and not the header it was built with.
    EXPECT_TRUE(credit.contains(QString::fromLatin1(gmp_version))) << credit.toStdString();
    EXPECT_TRUE(credit.contains("LGPL 3.0"));
    // Made before the click so that it is in place when the bad operand "x" brings up its message.
    // value(0) yields an empty string if no caption was caught, which fails the comparison instead
    // of crashing.
    ModalWatcher watcher;
    type("rchSum1", "x");
    click("btCalc");
    EXPECT_EQ(watcher.captions.value(0), "QUANZO+ (" + bits + "-bit edition)");
}

TEST_F(WindowTest, F1OpensTheTopicOfTheFocusedControl) {
    struct HelpCase {
        const char* page;
        const char* control;
        int topic;
    };
    // The topic depends on the control, not just the page: on tabNextPrime one box gives 140 and
    // the other 30, and on tabAddition rchSum1 gives 30 while spBase gives 10.
    for (const HelpCase& c :
         {HelpCase{"tabAddition", "rchSum1", 30}, HelpCase{"tabGCD", "rchGCD2", 100},
          HelpCase{"tabPrimality", "rchPrimeNum", 130},
          HelpCase{"tabNextPrime", "rchNextPrime", 140},
          HelpCase{"tabNextPrime", "rchNextPrimeResult", 30},
          HelpCase{"tabContinuedFractions", "edCSquare", 120},
          HelpCase{"tabPower", "spPowerValue", 30}, HelpCase{"tabConfigure", "spnOptPrec", 10},
          HelpCase{"tabAddition", "spBase", 10}}) {
        showPage(c.page);
        // QApplication::focusWidget() is null while no window of the program is active, and the
        // key press below needs a widget to go to.
        window->activateWindow();
        enter(c.control);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        HelpWindow* help = window->helpWindow();
        ASSERT_NE(help, nullptr) << c.control;
        EXPECT_TRUE(help->isVisible()) << c.control;
        EXPECT_EQ(help->currentContext(), c.topic) << c.control;
        EXPECT_FALSE(help->browser()->toPlainText().trimmed().isEmpty()) << c.control;
        // Hidden again so that the visibility check of the next case proves that its own F1 opened
        // the window.
        help->hide();
    }
    for (int topic : {10, 30, 100, 120, 130, 140})
        EXPECT_TRUE(HelpWindow::hasTopic(topic));
}

TEST_F(WindowTest, SettingsSurviveARestartOfTheWindow) {
    showPage("tabConfigure");
    auto* precision = get<QSpinBox>("spnOptPrec");
    precision->setValue(64);
    window->spnOptPrecExit();
    get<QCheckBox>("chkDigitGrouping")->setChecked(true);

    // The file is read while the first window is still open, so the settings must be written by
    // the changes themselves and not only on closing.
    QFile ini(home.settingsFile());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(ini.readAll());
    EXPECT_TRUE(saved.contains("[Quanzop]"));
    EXPECT_TRUE(saved.contains("FP Precision=64"));
    EXPECT_TRUE(saved.contains("Digit Grouping=1"));

    // The old window is destroyed before the new one is made, so the values checked next cannot
    // come from the old object.
    window.reset();
    openWindow();
    EXPECT_EQ(window->state().FloatPrecision(), 64);
    EXPECT_TRUE(window->state().DigitGrouping());
    // Effects: 64 bits are 19 digits in base 10, and results are grouped.
    showPage("tabDivision");
    type("rchDiv1", "1");
    type("rchDiv2", "3.0");
    click("btCalc");
    // 64 bits times 0.30103 is 19.27 decimal digits, cut to 19; the expected text has 18 threes
    // after "0.".
    EXPECT_EQ(text("rchDiv"), "0." + QString(18, QChar('3')));
    showPage("tabAddition");
    type("rchSum1", "999");
    type("rchSum2", "1");
    click("btCalc");
    // 1000 is the smallest sum that grouping by threes changes.
    EXPECT_EQ(text("rchSum"), "1,000");

    showPage("tabConfigure");
    // The restored value must reach the control as well as the state; the default shown here would
    // be 1024.
    EXPECT_EQ(get<QSpinBox>("spnOptPrec")->value(), 64);
    EXPECT_TRUE(get<QCheckBox>("chkDigitGrouping")->isChecked());
}

TEST_F(WindowTest, AppDataFolderIsMadeWhenMissing) {
    const std::filesystem::path expected =
        std::filesystem::path(home.path("XDG_DATA_HOME").toStdString()) / "Quanzo Plus";
    EXPECT_EQ(window->AppDataFolder(), expected.string());
    EXPECT_TRUE(std::filesystem::is_directory(expected));
}

// A plain TEST, because the environment has to be changed before the window is constructed.
TEST(WindowStart, UnusableDataFolderIsReportedAndTheWindowStillOpens) {
    TempHome home;
    // A plain file where the data folder's parent should be.
    QFile blocker(home.path("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The last argument replaces a value that is already set. No directory can be made below a
    // plain file, whatever the user's permissions, so the failure does not depend on who runs the
    // test.
    setenv("XDG_DATA_HOME", qPrintable(home.path("blocked")), 1);
    ModalWatcher watcher;
    ThlLNC window;
    window.show();
    // The message comes with the first showing; wait for it rather than for a while.
    while (watcher.texts.isEmpty())
        QTest::qWait(5);
    // Comparing the whole list also shows that the message had come only once by then.
    EXPECT_EQ(watcher.texts, QStringList{"Can not retrieve the Application Data folder"});
    EXPECT_TRUE(window.AppDataFolder().empty());
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace qz::test
