// CALCULATE through the window: each sub-page reaches its action with its own boxes, errors
// show their message and leave the result empty, the buttons come back on every way out, the
// Base box is read by the next run, and the stop buttons set their flags.
#include "GuiFixture.h"

#include <QCheckBox>
#include <QLabel>

#include <utility>
#include <vector>

namespace qz::test {
namespace {

// Drives the main window through its own widgets and checks what a run leaves behind: result
// boxes, status text, message boxes and which buttons are enabled. A table of pages, inputs and
// expected results feeds one loop that fills the boxes, presses btCalc and compares; the other
// tests each stage a single situation. Where message boxes matter, a ModalWatcher is created
// before the click, because a box comes up while the click is still being handled. Its texts are
// compared afterwards. The table rows share one window, so a row must set the inputs it depends
// on.
struct CalcCase {
    const char* page;
    // Values stay text even for spin boxes; the loop converts those with toInt(), so they must be
    // plain decimal integers.
    std::vector<std::pair<const char*, QString>> inputs; // box or spin box name, text
    std::vector<std::pair<const char*, QString>> results;
};

// The division row fixes the rounding: -7 / 2 gives -4 with rest 1, since -4 * 2 + 1 = -7, so the
// rest is not negative. The comma in "1,000" is grouping, not a decimal point: 1000 + 2.5 =
// 1002.5. Order counts in the permutation row (5 * 4 = 20) but not in the combination row (20 / 2
// = 10).
const CalcCase calcCases[] = {
    {"tabAddition", {{"rchSum1", "1,000"}, {"rchSum2", "2.5"}}, {{"rchSum", "1002.5"}}},
    {"tabSubtraction", {{"rchSub1", "1"}, {"rchSub2", "1.5"}}, {{"rchSub", "-0.5"}}},
    {"tabProduct", {{"rchPD1", "-12"}, {"rchPD2", "12"}}, {{"rchPD", "-144"}}},
    {"tabDivision", {{"rchDiv1", "-7"}, {"rchDiv2", "2"}}, {{"rchDiv", "-4"}, {"rchRest", "1"}}},
    {"tabPower", {{"rchPower", "2"}, {"spPowerValue", "10"}}, {{"rchPowers", "1024"}}},
    {"tabRoot",
     {{"rchBaseNum", "-8"}, {"spRootValue", "3"}},
     {{"rchRoot", "-2"}, {"rchRootRest", "0"}}},
    {"tabFactorial", {{"spFactorial", "5"}}, {{"rchFactorial", "120"}}},
    {"tabGCD", {{"rchGCD1", "12"}, {"rchGCD2", "18"}}, {{"rchGCDResult", "6"}}},
    {"tabLCM", {{"rchLCM1", "4"}, {"rchLCM2", "6"}}, {{"rchLCMResult", "12"}}},
    {"tabBaseTobase",
     {{"rchDec", "255"}, {"spBase1", "10"}, {"spBase2", "16"}},
     {{"rchBin", "FF"}}},
    {"tabPermutation",
     {{"rchArrangements", "5"}, {"spnArrangements", "2"}},
     {{"rchArrangementsResult", "20"}}},
    {"tabCombination",
     {{"rchCombinations", "5"}, {"spnCombinations", "2"}},
     {{"rchCombinationsResult", "10"}}},
};

TEST_F(WindowTest, EverySubPageShowsItsResultsInItsOwnBoxes) {
    for (const CalcCase& c : calcCases) {
        SCOPED_TRACE(c.page);
        showPage(c.page);
        for (const auto& [name, value] : c.inputs) {
            // findChild() returns null when no spin box has this name, and the value is then typed
            // into a text box.
            if (auto* spin = window->findChild<QSpinBox*>(name))
                spin->setValue(value.toInt());
            else
                type(name, value);
        }
        // Stale text in a result box must not survive the run.
        for (const auto& [name, expected] : c.results)
            type(name, "stale");
        // Created anew for each row, so a message is reported under the page that caused it.
        ModalWatcher watcher;
        click("btCalc");
        EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
        for (const auto& [name, expected] : c.results)
            EXPECT_EQ(text(name), expected) << name;
        EXPECT_EQ(status(), "Ready...");
    }
}

// The second operand is valid, so the single message can only be about the first. No page is
// chosen here: the test relies on the one the window opens with.
TEST_F(WindowTest, InvalidOperandShowsTheMessageAndLeavesTheResultEmpty) {
    type("rchSum1", "12x");
    type("rchSum2", "1");
    type("rchSum", "stale");
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(watcher.texts,
              QStringList{"Invalid number in \"First number\": \"x\" is not a digit in base 10"});
    EXPECT_TRUE(text("rchSum").isEmpty());
    EXPECT_EQ(status(), "Ready...");
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
}

// -8 is a valid number, so reading it succeeds and the root itself fails: degree 2 has no real
// result, while degree 3 in the table gives -2. Both result boxes must end up empty.
TEST_F(WindowTest, EngineErrorIsShownAndEveryButtonComesBack) {
    showPage("tabRoot");
    type("rchBaseNum", "-8");
    get<QSpinBox>("spRootValue")->setValue(2);
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(watcher.texts, QStringList{"square root can't be negative #33"});
    EXPECT_TRUE(text("rchRoot").isEmpty());
    EXPECT_TRUE(text("rchRootRest").isEmpty());
    EXPECT_EQ(status(), "Ready...");
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btSaveCF")->isEnabled()); // no expansion to save yet
    EXPECT_FALSE(get<QPushButton>("btAbortFactorization")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btContinuedStop")->isEnabled());
}

TEST_F(WindowTest, ButtonsAreSwitchedWhileAnActionRuns) {
    // Watch the buttons from inside the run: the question of a long power comes up mid-action.
    type("rchPower", "10");
    showPage("tabPower");
    get<QSpinBox>("spPowerValue")->setValue(2000000);
    // Both start at the opposite of what is expected, so the checks fail if onModal never runs.
    bool calcEnabled = true, abortEnabled = false;
    ModalWatcher watcher(QMessageBox::Yes); // floating point: quick
    watcher.onModal = [&] {
        calcEnabled = get<QPushButton>("btCalc")->isEnabled();
        abortEnabled = get<QPushButton>("btAbortFactorization")->isEnabled();
    };
    click("btCalc");
    // 10^2000000 is a 1 followed by 2000000 zeros, hence 2000001 digits. Without this question the
    // two captured states would mean nothing, so the test stops here.
    ASSERT_EQ(watcher.captions, QStringList{"Long calculation"});
    EXPECT_TRUE(watcher.texts.value(0).contains("about 2000001 digits"));
    EXPECT_FALSE(calcEnabled);
    EXPECT_TRUE(abortEnabled);
    EXPECT_FALSE(text("rchPowers").isEmpty());
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
}

// The operands are typed before the base changes, yet are read in base 16: ff + 1 is 255 + 1 =
// 256, shown as 100.
TEST_F(WindowTest, NextCalculateReadsTheOperandsInTheNewBase) {
    type("rchSum1", "ff");
    type("rchSum2", "1");
    get<QSpinBox>("spBase")->setValue(16);
    EXPECT_EQ(text("rchSum1"), "ff"); // changing the base converts nothing on the screen
    click("btCalc");
    EXPECT_EQ(text("rchSum"), "100");
}

TEST_F(WindowTest, BaseNeverLeavesTwoToThirtySixWhileTyped) {
    auto* spBase = get<QSpinBox>("spBase");
    enter("spBase");
    QTest::keyClick(spBase, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(spBase, Qt::Key_1); // on the way to 16
    // Only the range is checked at this halfway point, since a lone 1 is below the minimum; the
    // exact value counts once 16 is complete.
    EXPECT_GE(window->state().NumberBase(), 2);
    EXPECT_LE(window->state().NumberBase(), 36);
    QTest::keyClick(spBase, Qt::Key_6);
    EXPECT_EQ(window->state().NumberBase(), 16);
    // Left with a value below 2 in it, the box comes back to 2, and NumberBase with it.
    QTest::keyClick(spBase, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(spBase, Qt::Key_1);
    enter("rchSum1");
    EXPECT_EQ(spBase->value(), 2);
    EXPECT_EQ(window->state().NumberBase(), 2);
}

// The requests build on each other: abort also sets stop, and suspend sets all three.
TEST_F(WindowTest, StopButtonsSetTheirFlagsAndCalculateClearsAbortAndSuspend) {
    struct StopCase {
        const char* button;
        bool stop, abort, suspend;
    };
    for (const StopCase& c : {StopCase{"btContinuedStop", true, false, false},
                              StopCase{"btAbortNextPrime", true, false, false},
                              StopCase{"btAbortFactorization", true, true, false},
                              StopCase{"btPauseFactorization", true, true, true}}) {
        auto& flags = window->state().flags();
        // Cleared before each click, or a flag left by the previous row would pass for one set by
        // this button.
        flags.StopRequested = flags.AbortRequested = flags.SuspendRequested = false;
        // A disabled button ignores clicks, so the flags would stay false.
        get<QPushButton>(c.button)->setEnabled(true); // as while an action runs
        click(c.button);
        EXPECT_EQ(flags.StopRequested.load(), c.stop) << c.button;
        EXPECT_EQ(flags.AbortRequested.load(), c.abort) << c.button;
        EXPECT_EQ(flags.SuspendRequested.load(), c.suspend) << c.button;
    }
    // The last row left all three flags true, which the checks below need: the run clears abort
    // and suspend but leaves stop set.
    showPage("tabConfigure"); // CALCULATE does nothing here but switch the buttons
    click("btCalc");
    const auto& flags = window->state().flags();
    EXPECT_FALSE(flags.AbortRequested.load());
    EXPECT_FALSE(flags.SuspendRequested.load());
    EXPECT_TRUE(flags.StopRequested.load());
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
}

TEST_F(WindowTest, CalculateOnTheFactoringPageRunsItsAction) {
    showPage("tabFactoring");
    type("rchNumber", "91");
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_TRUE(watcher.texts.isEmpty());
    // The newlines on both sides pin the whole line, so 91 must give exactly 7 x 13 with no
    // further factor.
    EXPECT_TRUE(text("rchFactors").contains("\nFactors:\n7 x 13\n"))
        << text("rchFactors").toStdString();
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
}

// No run is active, yet the abort flag is still set. The flag is read after the click, so closing
// must not destroy the window object.
TEST_F(WindowTest, ExitSetsAbortAndClosesTheWindow) {
    click("SpeedButton1");
    EXPECT_TRUE(window->state().flags().AbortRequested.load());
    EXPECT_FALSE(window->isVisible());
}

} // namespace
} // namespace qz::test
