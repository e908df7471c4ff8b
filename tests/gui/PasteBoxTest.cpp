// TPasteRichEdit on its own: plain text only, the four paste and copy keys, the Ctrl+V
// character, the two paste events.
#include "PasteRichEditUnit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// gtest builds a new PasteBox for each test, so the text, the read-only flag and the event
// handlers start afresh. The clipboard belongs to the application and outlives the fixture, so
// SetUp clears it; otherwise one test could paste what another left behind.
class PasteBox : public ::testing::Test {
protected:
    void SetUp() override {
        box.show();
        box.setFocus();
        QApplication::clipboard()->clear();
    }
    TPasteRichEdit box;
};

TEST_F(PasteBox, FormattedClipboardArrivesAsPlainText) {
    // The clipboard takes ownership of this object in setMimeData, so the test must not delete it.
    auto* data = new QMimeData;
    data->setHtml("<b style='color:red'>12<i>34</i></b>");
    data->setText("1234");
    QApplication::clipboard()->setMimeData(data);
    QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(box.toPlainText(), "1234");
    EXPECT_FALSE(box.document()->toHtml().contains("color:red"));
}

TEST_F(PasteBox, ShiftInsertPastesOverTheSelectionAndCtrlInsertCopies) {
    box.setPlainText("11 22 33");
    QTextCursor c = box.textCursor();
    // Positions lie between characters, so 3 to 5 spans the "22" of "11 22 33". The cursor is a
    // copy, and the selection reaches the box only through setTextCursor.
    c.setPosition(3);
    c.setPosition(5, QTextCursor::KeepAnchor);
    box.setTextCursor(c);
    QApplication::clipboard()->setText("99");
    QTest::keyClick(&box, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(box.toPlainText(), "11 99 33");

    box.selectAll();
    QTest::keyClick(&box, Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "11 99 33");
    // QTextCursor::selectedText() separates paragraphs with U+2029, so it takes two lines to see
    // that the copy holds an ordinary newline.
    box.setPlainText("first line\nsecond");
    box.selectAll();
    QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "first line\nsecond"); // no paragraph marks
}

TEST_F(PasteBox, CtrlVCharacterIsDiscarded) {
    box.setPlainText("12");
    box.moveCursor(QTextCursor::End);
    // Key code 0 with character 22 as its text reaches the box as typed text, not as a Ctrl+V
    // shortcut. The "3" typed afterwards shows that ordinary input still works.
    QKeyEvent syn(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(22)));
    QApplication::sendEvent(&box, &syn);
    QTest::keyClicks(&box, "3");
    EXPECT_EQ(box.toPlainText(), "123");
}

TEST_F(PasteBox, NothingOnTheClipboardLeavesTheBoxAlone) {
    box.setPlainText("5");
    // With everything selected, pasting an empty string would delete the "5".
    box.selectAll();
    QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(box.toPlainText(), "5");
}

TEST_F(PasteBox, BeforePasteMayRewriteTheTextAndAfterPasteFollows) {
    QApplication::clipboard()->setText("1 000 000");
    int after = 0;
    box.OnBeforePaste = [](TPasteRichEdit*, QString& s) { s.remove(' '); };
    // The new text must already be in the box when this handler runs, and the counter shows that
    // it runs exactly once.
    box.OnAfterPaste = [&](TPasteRichEdit* sender) {
        ++after;
        EXPECT_EQ(sender->toPlainText(), "1000000");
    };
    box.pasteMessage();
    EXPECT_EQ(box.toPlainText(), "1000000");
    // The rewritten text replaces the clipboard's content too, not just what goes into the box.
    EXPECT_EQ(QApplication::clipboard()->text(), "1000000");
    EXPECT_EQ(after, 1);
}

TEST_F(PasteBox, ReadOnlyBoxTakesNoPaste) {
    // Read-only stops the user's edits but not setPlainText, so the order of these two calls does
    // not matter.
    box.setReadOnly(true);
    box.setPlainText("42");
    QApplication::clipboard()->setText("7");
    box.pasteMessage();
    EXPECT_EQ(box.toPlainText(), "42");
}

TEST_F(PasteBox, MillionDigitResultIsKeptWholeForCopy) {
    const QString digits(1000000, QChar('7'));
    box.setReadOnly(true);
    box.setPlainText(digits);
    box.selectAll();
    box.copyMessage();
    EXPECT_EQ(QApplication::clipboard()->text(), digits);
}

} // namespace
