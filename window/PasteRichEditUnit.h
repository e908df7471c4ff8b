// TPasteRichEdit: the number box of every page. It holds plain text only, so numbers pasted from
// formatted sources arrive without fonts or colours, and it answers the usual paste and copy keys.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include <functional>

class TPasteRichEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    // May rewrite the clipboard text before it is pasted.
    using TStringEvent = std::function<void(TPasteRichEdit* sender, QString& s)>;
    using TNotifyEvent = std::function<void(TPasteRichEdit* sender)>;

    explicit TPasteRichEdit(QWidget* parent = nullptr);

    TStringEvent OnBeforePaste;
    TNotifyEvent OnAfterPaste;

    // The paste and copy messages; the window's Paste and Copy buttons use them too.
    void pasteMessage();
    void copyMessage();

    // Replaces the whole text of a report (a heading, method and status lines, numbers): its
    // lines wrap at blanks, so that no word is cut, unless the text is so long that looking for
    // blanks would hold the window up; it then wraps anywhere, as the number boxes do.
    void setReportText(const QString& text);
    static constexpr qsizetype WordWrapMaxChars = 10000;

    // Replaces the whole text of a result box with one number. A number of up to
    // StepFillMaxChars characters is shown at once; a longer one is laid out as lines as wide as
    // the box and filled in over several turns of the event loop (each a few tens of
    // milliseconds), since one line of millions of characters is laid out as a whole and holds
    // the window up for seconds. The lines are the box's own: wholeText, Copy and drag give the
    // number without them. resultFilled() tells when the last line is in.
    void setResultText(const QString& text);
    bool filling() const { return fillTimer_.isActive(); }
    // Runs the event loop until the box is filled.
    void waitFilled();
    static constexpr qsizetype StepFillMaxChars = 200000;

    // Whole text without the paragraph separators a selection would carry, nor the lines of a
    // number filled in steps.
    QString wholeText() const { return stepped_ ? fullText_ : toPlainText(); }

signals:
    void resultFilled();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    int charsPerLine() const;
    void startFill();
    void fillStep();
    QString selectedNumber() const;

    // The number of a stepped fill, and how much of it is in the box.
    QString fullText_;
    qsizetype filledTo_ = 0;
    int lineChars_ = 0;
    bool stepped_ = false;
    bool grouped_ = false;
    bool inserting_ = false;
    QTimer fillTimer_;
};
