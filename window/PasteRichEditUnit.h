// TPasteRichEdit: the number box of every page. It holds plain text only, so numbers pasted from
// formatted sources arrive without fonts or colours, and it answers the usual paste and copy keys.
#pragma once

#include <QPlainTextEdit>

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

    // Whole text without the paragraph separators a selection would carry.
    QString wholeText() const { return toPlainText(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;
};
