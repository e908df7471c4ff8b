// The right-hand panel: the selected box and its indicator, the memory registers with their
// captions and hints, Clear/Copy/Paste on every kind of box, and the upper-case box of Base
// Conversion.
#include "GuiFixture.h"

#include "Pictures.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>

namespace qz::test {
namespace {

// Reads the number from the label's dynamic property, not from its pixmap. A label without that
// property also gives 0, because an invalid QVariant converts to 0.
int picture(QLabel* img) {
    return img->property("Picture").toInt();
}

TEST_F(WindowTest, SaveAndReadAMemoryRegister) {
    type("rchSum1", "123456789");
    // The panel buttons act on the box that was entered last. click() calls the button directly
    // and takes no focus, so the selection made here still holds when the register is saved.
    enter("rchSum1");
    click("memSave1");
    auto* read1 = get<QPushButton>("memRead1");
    EXPECT_EQ(read1->text(), "M1R*");
    EXPECT_EQ(read1->toolTip(), "123456789");
    enter("rchSum2");
    click("memRead1");
    EXPECT_EQ(text("rchSum2"), "123456789");

    click("memClear1");
    EXPECT_EQ(read1->text(), "M1R");
    EXPECT_EQ(read1->toolTip(), "Read Memory 1");
    type("rchSum2", "kept");
    click("memRead1"); // an empty register reads nothing
    EXPECT_EQ(text("rchSum2"), "kept");
}

// The hint joins the first 12 characters, three dots and the last 5, so these 25 characters show
// as 20. The register itself keeps the full text.
TEST_F(WindowTest, ReadButtonHintOfALongTextKeepsItsEnds) {
    const QString text25 = "1234567890ABCDEFGHIJ98765";
    type("rchSum1", text25);
    enter("rchSum1");
    click("memSave2");
    EXPECT_EQ(get<QPushButton>("memRead2")->toolTip(), "1234567890AB...98765");
    EXPECT_EQ(window->MemoryRegister(2), text25);
}

// The commas survive both the save and the read, and the addition ignores them: 1234567 + 1234567
// = 2469134, shown without grouping.
TEST_F(WindowTest, GroupedTextIsKeptInTheRegisterAndAcceptedAsAnOperand) {
    type("rchSum1", "1,234,567");
    enter("rchSum1");
    click("memSave3");
    EXPECT_EQ(window->MemoryRegister(3), "1,234,567");
    enter("rchSum2");
    click("memRead3");
    click("btCalc");
    EXPECT_EQ(text("rchSum"), "2469134");
}

// The star in the caption tells that a save took place, not that the register holds text: here it
// appears although the register is empty.
TEST_F(WindowTest, SavingFromASpinBoxStoresAnEmptyRegisterButMarksIt) {
    showPage("tabPower");
    enter("spPowerValue");
    click("memSave1");
    EXPECT_EQ(get<QPushButton>("memRead1")->text(), "M1R*");
    EXPECT_TRUE(get<QPushButton>("memRead1")->toolTip().isEmpty());
    EXPECT_TRUE(window->MemoryRegister(1).isEmpty());
}

TEST_F(WindowTest, ReadOnlyResultBoxCanBeCopiedAndClearedButNotWritten) {
    type("rchSum", "42");
    // With text on the clipboard, a disabled Paste button can be due only to the read-only box,
    // not to an empty clipboard.
    QApplication::clipboard()->setText("7");
    enter("rchSum");
    EXPECT_EQ(picture(get<QLabel>("imgBox")), 0);
    EXPECT_FALSE(get<QPushButton>("btPaste")->isEnabled());
    for (const char* read : {"memRead1", "memRead2", "memRead3"})
        EXPECT_FALSE(get<QPushButton>(read)->isEnabled()) << read;
    click("btCopy");
    EXPECT_EQ(QApplication::clipboard()->text(), "42");
    click("btClear");
    EXPECT_TRUE(text("rchSum").isEmpty());

    enter("rchSum2"); // a writable box turns them back on
    EXPECT_TRUE(get<QPushButton>("btPaste")->isEnabled());
    // No register was saved in this test, so the read buttons follow the kind of box and not what
    // the registers hold.
    EXPECT_TRUE(get<QPushButton>("memRead1")->isEnabled());
    EXPECT_EQ(picture(get<QLabel>("imgBox")), 2);
}

TEST_F(WindowTest, PasteButtonFollowsTheClipboard) {
    QApplication::clipboard()->clear();
    enter("rchSum1");
    EXPECT_FALSE(get<QPushButton>("btPaste")->isEnabled());
    // The focus stays in rchSum1, so the button has to react to the clipboard's own change.
    // Pending events are run before the check.
    QApplication::clipboard()->setText("5");
    QApplication::processEvents();
    EXPECT_TRUE(get<QPushButton>("btPaste")->isEnabled());
}

TEST_F(WindowTest, PastedGroupedNumberReplacesTheBoxAndCalculates) {
    type("rchSum1", "old text");
    type("rchSum2", "1");
    QApplication::clipboard()->setText("1,234,567,890");
    enter("rchSum1");
    click("btPaste");
    EXPECT_EQ(text("rchSum1"), "1,234,567,890");
    click("btCalc");
    EXPECT_EQ(text("rchSum"), "1234567891");
}

TEST_F(WindowTest, ClearSetsSpinBoxesToTheirMinimumAndEntriesToTheirDefault) {
    struct ClearCase {
        const char* page;
        const char* name;
        QString expected; // spin boxes: the value as text
    };
    for (const ClearCase& c :
         {ClearCase{"tabPower", "spPowerValue", "0"}, ClearCase{"tabFactorial", "spFactorial", "1"},
          ClearCase{"tabAddition", "spBase", "2"},
          ClearCase{"tabContinuedFractions", "edCDen", "1"},
          ClearCase{"tabContinuedFractions", "edCNum", "0"},
          ClearCase{"tabContinuedFractions", "edCSquare", "0"}}) {
        // The page has to be shown before enter(), since a hidden widget cannot take the focus.
        showPage(c.page);
        // Each name belongs to either a spin box or a line edit, and the lookup of the other type
        // gives null. get() would report that null as a failure. 17 differs from every expected
        // value, so Clear has to change something.
        if (auto* spin = window->findChild<QSpinBox*>(c.name)) spin->setValue(17);
        if (auto* entry = window->findChild<QLineEdit*>(c.name)) entry->setText("17");
        enter(c.name);
        click("btClear");
        QString shown;
        if (auto* spin = window->findChild<QSpinBox*>(c.name))
            shown = QString::number(spin->value());
        if (auto* entry = window->findChild<QLineEdit*>(c.name)) shown = entry->text();
        EXPECT_EQ(shown, c.expected) << c.name;
    }
}

TEST_F(WindowTest, SpinBoxTakesOnlyWholeNumbersAndClampsThemIntoItsRange) {
    showPage("tabBaseTobase");
    auto* spBase1 = get<QSpinBox>("spBase1");
    struct PasteCase {
        const char* clipboard;
        int expected;
    };
    // Text that is no whole number, or is too large for an int such as 99999999999, leaves the 10
    // set before the paste. A number that can be read is clamped to 2..36: 500 gives 36 and -4
    // gives 2. Blanks around 16 are dropped.
    for (const PasteCase& c : {PasteCase{"12x", 10}, PasteCase{"", 10}, PasteCase{"1.5", 10},
                               PasteCase{"99999999999", 10}, PasteCase{"500", 36},
                               PasteCase{"-4", 2}, PasteCase{" 16 ", 16}}) {
        spBase1->setValue(10);
        QApplication::clipboard()->setText(c.clipboard);
        enter("spBase1");
        click("btPaste");
        EXPECT_EQ(spBase1->value(), c.expected) << '"' << c.clipboard << '"';
    }
}

TEST_F(WindowTest, ChangingTheMainTabClearsTheSelection) {
    enter("rchSum1");
    EXPECT_EQ(window->SelectedBox(), 0);
    showPage("tabConfigure");
    EXPECT_EQ(window->SelectedBox(), -1);
    EXPECT_EQ(picture(get<QLabel>("imgBox")), NoBoxPicture);
    click("btClear"); // no selected box: nothing to act on, nothing breaks
    click("memSave1");
    EXPECT_TRUE(window->MemoryRegister(1).isEmpty());
}

TEST_F(WindowTest, UpperCaseBoxRecasesTheTarget) {
    auto* upper = get<QCheckBox>("chkBaseLettersInUpperCase");
    // The box must start ticked, because setChecked() signals a toggle only when the state
    // changes.
    ASSERT_TRUE(upper->isChecked());
    type("rchBin", "ff 1a");
    upper->setChecked(false);
    EXPECT_EQ(text("rchBin"), "ff 1a");
    upper->setChecked(true);
    EXPECT_EQ(text("rchBin"), "FF 1A");
    upper->setChecked(false);
    EXPECT_EQ(text("rchBin"), "ff 1a");
    // The box is unticked at this point, so ticking it again does run the recasing, now on an
    // empty text.
    type("rchBin", "");
    upper->setChecked(true);
    EXPECT_TRUE(text("rchBin").isEmpty());
}

} // namespace
} // namespace qz::test
