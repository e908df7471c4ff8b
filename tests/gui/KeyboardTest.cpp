// The window without a mouse, and the window at any size: a page shown puts the cursor in its
// first box, Ctrl+Enter and Enter in one-line boxes calculate, Tab reaches every button, and a
// larger window gives the room to its boxes.
#include "GuiFixture.h"

#include <QLineEdit>

namespace qz::test {
namespace {

class KeyboardTest : public WindowTest {
protected:
    QWidget* focused() const { return QApplication::focusWidget(); }
    void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(focused(), static_cast<Qt::Key>(key), mods);
        QApplication::processEvents();
    }
};

TEST_F(KeyboardTest, AShownPageHasTheCursorInItsFirstBox) {
    struct Case {
        const char* page;
        const char* box;
    };
    // The number box where a page has one, else its first one-line box.
    for (const Case& c :
         {Case{"tabFactoring", "rchNumber"}, Case{"tabDivision", "rchDiv1"},
          Case{"tabBaseTobase", "rchDec"}, Case{"tabFactorial", "spFactorial"},
          Case{"tabContinuedFractions", "edCNum"}, Case{"tabPermutation", "rchArrangements"},
          Case{"tabAddition", "rchSum1"}}) {
        showPage(c.page);
        EXPECT_EQ(focused(), get(c.box)) << c.page;
        EXPECT_EQ(ThlLNC::SelectableBoxes().at(window->SelectedBox()), std::string(c.box));
    }
    // The Configure page selects nothing.
    showPage("tabConfigure");
    EXPECT_EQ(window->SelectedBox(), -1);
}

TEST_F(KeyboardTest, CtrlEnterAndEnterInOneLineBoxesCalculate) {
    showPage("tabAddition");
    QTest::keyClicks(focused(), QStringLiteral("40"));
    press(Qt::Key_Tab);
    QTest::keyClicks(focused(), QStringLiteral("2"));
    press(Qt::Key_Return); // a number box takes Enter as a line break
    EXPECT_EQ(text("rchSum"), QString());
    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(text("rchSum"), QStringLiteral("42"));
    type("rchSum2", QStringLiteral("3"));
    press(Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(text("rchSum"), QStringLiteral("43"));

    // A spin box reads what was typed before the action reads the spin box.
    showPage("tabFactorial");
    get<QSpinBox>("spFactorial")->selectAll();
    QTest::keyClicks(focused(), QStringLiteral("5"));
    press(Qt::Key_Return);
    EXPECT_EQ(text("rchFactorial"), QStringLiteral("120"));

    showPage("tabContinuedFractions");
    get<QLineEdit>("edCSquare")->setText(QStringLiteral("2"));
    ASSERT_EQ(focused(), get("edCNum"));
    press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(get<QLineEdit>("edPeriodCount")->text(), QStringLiteral("1")); // sqrt(2)
}

TEST_F(KeyboardTest, TabReachesTheButtonsAndSpacePressesThem) {
    showPage("tabFactoring");
    type("rchNumber", QStringLiteral("12"));
    QStringList visited;
    for (int i = 0; i < 40 && focused() != get("btCalc"); ++i) {
        press(Qt::Key_Tab);
        visited << focused()->objectName();
    }
    ASSERT_EQ(focused(), get("btCalc")) << visited.join(' ').toStdString();
    EXPECT_TRUE(visited.contains(QStringLiteral("memSave1")));
    EXPECT_TRUE(visited.contains(QStringLiteral("SpeedButton1"))); // Exit
    press(Qt::Key_Space);
    EXPECT_TRUE(text("rchFactors").contains(QStringLiteral("\n2^2 x 3\n")));
    // Suspend and Abort are enabled only during a run; Tab stops at them then.
    for (const char* name : {"btPauseFactorization", "btAbortFactorization", "btContinuedStop"})
        EXPECT_TRUE(get(name)->focusPolicy() & Qt::TabFocus) << name;

    // A click leaves the cursor, and so the selected box, where it was.
    enter("rchNumber");
    QTest::mouseClick(get("memSave1"), Qt::LeftButton);
    EXPECT_EQ(focused(), get("rchNumber"));
    EXPECT_EQ(window->MemoryRegister(1), QStringLiteral("12"));
}

TEST_F(KeyboardTest, ALargerWindowGivesItsRoomToTheBoxes) {
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    showPage("tabFactoring");
    // At the smallest size nothing on the tab is cut short.
    window->resize(window->minimumSize());
    QApplication::processEvents();
    for (QAbstractButton* b : get("tabFactoring")->findChildren<QAbstractButton*>())
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->objectName().toStdString();
    const int before = box("rchFactors")->height();
    window->resize(1200, 900);
    QApplication::processEvents();
    EXPECT_EQ(window->size(), QSize(1200, 900));
    EXPECT_GT(box("rchFactors")->height(), before + 200);
    EXPECT_GT(box("rchFactors")->width(), 900);
}

} // namespace
} // namespace qz::test
