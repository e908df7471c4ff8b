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
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <QTextCursor>
#include <QTextDocumentFragment>

TPasteRichEdit::TPasteRichEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setWordWrapMode(QTextOption::WrapAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setTabChangesFocus(true);
    fillTimer_.setInterval(0);
    connect(&fillTimer_, &QTimer::timeout, this, &TPasteRichEdit::fillStep);
    // Any other change of the text (clear, setPlainText, typing) ends a stepped number.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (inserting_ || !stepped_) return;
        stepped_ = false;
        fullText_.clear();
        if (fillTimer_.isActive()) {
            fillTimer_.stop();
            emit resultFilled();
        }
    });
}

void TPasteRichEdit::setResultText(const QString& text) {
    clear();
    // Grouped digits are laid out in lines too, each broken after a separator: left to the box,
    // a line could start with one.
    grouped_ = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char(' '));
    if (text.size() <= StepFillMaxChars && (!grouped_ || text.size() <= charsPerLine())) {
        setPlainText(text);
        emit resultFilled();
        return;
    }
    fullText_ = text;
    stepped_ = true;
    startFill();
}

// Digits that fit a line of the box with a little room to spare, so that no line wraps.
int TPasteRichEdit::charsPerLine() const {
    const QFontMetrics metrics(font());
    const int digit = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
    const int width = viewport()->width() - 2 * static_cast<int>(document()->documentMargin()) -
                      cursorWidth() - digit;
    return std::max(8, width / digit);
}

void TPasteRichEdit::startFill() {
    inserting_ = true;
    QPlainTextEdit::clear();
    inserting_ = false;
    filledTo_ = 0;
    lineChars_ = charsPerLine();
    fillStep();
    if (filledTo_ < fullText_.size()) fillTimer_.start();
}

// Lines go in for about 20 ms per turn: each turn leaves the window free to answer.
void TPasteRichEdit::fillStep() {
    QElapsedTimer clock;
    clock.start();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    inserting_ = true;
    const QStringView all(fullText_);
    do {
        QString piece;
        for (int line = 0; line < 2000 && filledTo_ < all.size(); ++line) {
            qsizetype end = std::min(all.size(), filledTo_ + lineChars_);
            if (grouped_ && end < all.size()) {
                // After the last separator that fits; a group longer than the line is cut.
                const QStringView line = all.mid(filledTo_, end - filledTo_);
                const qsizetype sep = std::max(line.lastIndexOf(QLatin1Char(',')),
                                               line.lastIndexOf(QLatin1Char(' ')));
                if (sep >= 0) end = filledTo_ + sep + 1;
            }
            if (filledTo_ > 0) piece += QChar::ParagraphSeparator;
            piece += all.mid(filledTo_, end - filledTo_);
            filledTo_ = end;
        }
        cursor.insertText(piece);
    } while (filledTo_ < all.size() && clock.elapsed() < 20);
    inserting_ = false;
    if (filledTo_ >= fullText_.size()) {
        fillTimer_.stop();
        moveCursor(QTextCursor::Start);
        emit resultFilled();
    }
}

void TPasteRichEdit::waitFilled() {
    if (!filling()) return;
    QEventLoop loop;
    connect(this, &TPasteRichEdit::resultFilled, &loop, &QEventLoop::quit);
    loop.exec();
}

// A box grown (maximised) or shrunk lays its stepped number out again in lines of its new width.
void TPasteRichEdit::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    if (stepped_ && charsPerLine() != lineChars_) {
        fillTimer_.stop();
        startFill();
    }
}

// The number itself: the lines of a stepped fill are the box's, not the number's.
QString TPasteRichEdit::selectedNumber() const {
    QString text = textCursor().selection().toPlainText();
    if (stepped_) text.remove(QLatin1Char('\n'));
    return text;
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
    if (!textCursor().hasSelection()) return;
    QApplication::clipboard()->setText(selectedNumber());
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
    data->setText(selectedNumber());
    return data;
}
