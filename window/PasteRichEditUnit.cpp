// Plain-text number box with its paste and copy keys.
//
// A result of millions of digits is one unbroken line. Qt's default word wrap looks for word
// boundaries across the whole line and needs about a minute for a million digits; wrapping at
// any character lays the same text out in a fraction of a second and leaves the text itself
// (and so copy and paste of the whole number) untouched. Reports wrap at blanks up to a length
// where word wrap still costs a few milliseconds (its time grows with the square of the longest
// unbroken run of digits).
#include "PasteRichEditUnit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <QTextDocumentFragment>

TPasteRichEdit::TPasteRichEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setWordWrapMode(QTextOption::WrapAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setTabChangesFocus(true);
}

void TPasteRichEdit::setReportText(const QString& text) {
    const QTextOption::WrapMode mode = text.size() <= WordWrapMaxChars
                                           ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                           : QTextOption::WrapAnywhere;
    if (wordWrapMode() != mode) {
        clear(); // a new mode lays out the text in the box at once: not the old long one
        setWordWrapMode(mode);
    }
    setPlainText(text);
}

void TPasteRichEdit::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    const int key = event->key();
    if ((mods == Qt::ControlModifier && key == Qt::Key_V) ||
        (mods == Qt::ShiftModifier && key == Qt::Key_Insert)) {
        pasteMessage();
        event->accept();
        return;
    }
    if (mods == Qt::ControlModifier && (key == Qt::Key_C || key == Qt::Key_Insert)) {
        copyMessage();
        event->accept();
        return;
    }
    // The Ctrl+V character itself (SYN, 22) must never end up in a number.
    if (event->text() == QString(QChar(22))) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TPasteRichEdit::pasteMessage() {
    if (isReadOnly()) return;
    QClipboard* clipboard = QApplication::clipboard();
    const QMimeData* data = clipboard->mimeData();
    if (!data || !data->hasText()) return;
    QString text = data->text();
    if (OnBeforePaste) {
        OnBeforePaste(this, text);
        clipboard->clear();
        clipboard->setText(text);
    }
    textCursor().insertText(text);
    ensureCursorVisible();
    if (OnAfterPaste) OnAfterPaste(this);
}

void TPasteRichEdit::copyMessage() {
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection()) return;
    QApplication::clipboard()->setText(cursor.selection().toPlainText());
}

// Drag and drop goes the same plain-text way as the keys.
bool TPasteRichEdit::canInsertFromMimeData(const QMimeData* source) const {
    return source->hasText();
}

void TPasteRichEdit::insertFromMimeData(const QMimeData* source) {
    if (!isReadOnly() && source->hasText()) textCursor().insertText(source->text());
}

QMimeData* TPasteRichEdit::createMimeDataFromSelection() const {
    auto* data = new QMimeData;
    data->setText(textCursor().selection().toPlainText());
    return data;
}
