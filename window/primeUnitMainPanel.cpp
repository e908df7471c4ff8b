// The right-hand panel and the Configure page: the selected box and its indicator, the memory
// registers, Clear/Copy/Paste, and the two persisted settings.
#include "primeUnitMain.h"

#include "PasteRichEditUnit.h"
#include "Pictures.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <gmp.h>

#include <charconv>
#include <climits>

namespace {

// Clipboard data may come back as a null pointer; that counts as no text, so callers need no check
// of their own.
bool clipboardHasText() {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    return data && data->hasText();
}

// The whole text converts to a 32-bit integer: optional blanks around, an optional sign,
// decimal digits.
std::optional<int> toInt32(const QString& text) {
    const std::string s = text.trimmed().toStdString();
    const char* first = s.data();
    const char* last = first + s.size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand.
    // "+7" is parsed from the "7".
    if (first != last && *first == '+') ++first;
    int v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    // Requiring end == last rejects a partial parse: "12abc" stops after 12 and gives no value.
    // 2147483648 is out of range for int and gives none either, as do blank text and a lone sign.
    if (ec != std::errc{} || end != last || first == last) return std::nullopt;
    return v;
}

// Text of up to 20 characters is returned whole. Anything longer becomes 12 + 3 + 5 = 20
// characters, so a 30-digit number loses the 13 digits in its middle.
QString readHint(const QString& text) {
    if (text.size() <= 20) return text;
    return text.left(12) + QStringLiteral("...") + text.right(5);
}

} // namespace

// selectedBox_ is an index into this table, and the entries are the object names by which the
// widgets are looked up. Keep the declared size equal to the number of entries: with fewer, the
// array would end in null pointers.
const std::array<const char*, 52>& ThlLNC::SelectableBoxes() {
    static const std::array<const char*, 52> names = {
        "rchSum1",
        "rchSum2",
        "rchSum",
        "rchSub1",
        "rchSub2",
        "rchSub",
        "rchPD1",
        "rchPD2",
        "rchPD",
        "rchDiv1",
        "rchDiv2",
        "rchDiv",
        "rchRest",
        "rchPower",
        "rchPowers",
        "rchBaseNum",
        "rchRoot",
        "rchRootRest",
        "rchFactorial",
        "rchGCD1",
        "rchGCD2",
        "rchGCDResult",
        "rchLCM1",
        "rchLCM2",
        "rchLCMResult",
        "rchDec",
        "rchBin",
        "rchArrangements",
        "rchArrangementsResult",
        "rchCombinations",
        "rchCombinationsResult",
        "rchCont",
        "rchPrimeNum",
        "rchPrimeResults",
        "rchNumber",
        "rchFactors",
        "rchNextPrime",
        "rchNextPrimeResult",
        "spPowerValue",
        "spRootValue",
        "spFactorial",
        "spnArrangements",
        "spnCombinations",
        "spBase1",
        "spBase2",
        "spBase",
        "spnOptPrec",
        "edCNum",
        "edCSquare",
        "edCDen",
        "spnRabin",
        "spConvergents",
    };
    return names;
}

// The widget is looked up by name on each call rather than cached. A negative index means no
// selection and gives null, which callers have to allow for.
QWidget* ThlLNC::SelectedControl() const {
    if (selectedBox_ < 0) return nullptr;
    return findChild<QWidget*>(QString::fromLatin1(SelectableBoxes()[selectedBox_]));
}

// Focus entering a listed box selects it, but focus leaving does not deselect it. That is what
// lets a panel button take the focus and still act on the box used before. The filter only
// observes: the base class call lets the event go on to its widget.
bool ThlLNC::eventFilter(QObject* watched, QEvent* event) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && event->type() == QEvent::FocusIn) {
        rchGeneralEnter(w);
    } else if (w && event->type() == QEvent::FocusOut) {
        if (w->objectName() == QLatin1String("spnOptPrec")) spnOptPrecExit();
        if (w->objectName() == QLatin1String("spBase")) spBaseExit();
    } else if (w && event->type() == QEvent::MouseButtonRelease) {
        // The release can be reported for a child of the spin box, such as its inner line edit, so
        // the parent's name is tested too.
        if (w->objectName() == QLatin1String("spnOptPrec") ||
            (w->parent() && w->parent()->objectName() == QLatin1String("spnOptPrec")))
            spnOptPrecClick();
    }
    return QWidget::eventFilter(watched, event);
}

void ThlLNC::rchGeneralEnter(QWidget* box) {
    if (!box) return;
    if (!qobject_cast<TPasteRichEdit*>(box) && !qobject_cast<QSpinBox*>(box) &&
        !qobject_cast<QLineEdit*>(box))
        return;
    const auto& names = SelectableBoxes();
    int index = -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (box->objectName().compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            index = static_cast<int>(i);
    // An unlisted widget leaves the earlier selection and its indicator as they were. The line
    // edit inside a spin box passes the type test above but ends here.
    if (index < 0) return;
    selectedBox_ = index;
    const int picture = box->property("Tag").toInt();
    auto* img = findChild<QLabel*>(QStringLiteral("imgBox"));
    img->setPixmap(BoxPicture(picture));
    // The picture number is kept on the label beside the pixmap, and ClearSelectedBox() updates
    // the same pair.
    img->setProperty("Picture", picture);
    const bool writable = selectedIsWritable();
    findChild<QPushButton*>(QStringLiteral("btPaste"))->setEnabled(writable && clipboardHasText());
    for (const char* name : {"memRead1", "memRead2", "memRead3"})
        findChild<QPushButton*>(QString::fromLatin1(name))->setEnabled(writable);
}

// Only a rich edit is asked whether it is read-only; a selected spin box or line edit counts as
// writable. With no selection the answer is false.
bool ThlLNC::selectedIsWritable() const {
    if (auto* rich = qobject_cast<TPasteRichEdit*>(SelectedControl())) return !rich->isReadOnly();
    return SelectedControl() != nullptr;
}

// The clipboard can change while a box stays selected; Paste follows it.
void ThlLNC::updatePasteButton() {
    if (selectedBox_ < 0) return;
    findChild<QPushButton*>(QStringLiteral("btPaste"))
        ->setEnabled(selectedIsWritable() && clipboardHasText());
}

// Drops the selection, not the contents of the box. Afterwards SelectedControl() returns null, so
// Clear, Copy and Paste match none of their branches and do nothing.
void ThlLNC::ClearSelectedBox() {
    auto* img = findChild<QLabel*>(QStringLiteral("imgBox"));
    img->setPixmap(BoxPicture(NoBoxPicture));
    img->setProperty("Picture", NoBoxPicture);
    selectedBox_ = -1;
}

// The read-only state is not consulted here, so result boxes can be emptied as well.
void ThlLNC::btClearClick() {
    QWidget* w = SelectedControl();
    if (auto* rich = qobject_cast<TPasteRichEdit*>(w)) {
        rich->clear();
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        // A spin box always holds a number, so its minimum stands in for empty.
        spin->setValue(spin->minimum());
    } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
        const QString name = entry->objectName();
        if (name == QLatin1String("edCNum") || name == QLatin1String("edCSquare"))
            entry->setText(QStringLiteral("0"));
        else if (name == QLatin1String("edCDen"))
            entry->setText(QStringLiteral("1"));
        else
            entry->clear();
    }
}

// Copies the whole content whatever part was marked before; selectAll() replaces the user's own
// selection.
void ThlLNC::btCopyClick() {
    QWidget* w = SelectedControl();
    if (auto* rich = qobject_cast<TPasteRichEdit*>(w)) {
        rich->selectAll();
        rich->copyMessage();
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        spin->selectAll();
        QApplication::clipboard()->setText(spin->text());
    } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
        entry->selectAll();
        QApplication::clipboard()->setText(entry->text());
    }
}

void ThlLNC::btPasteClick() {
    QWidget* w = SelectedControl();
    if (auto* rich = qobject_cast<TPasteRichEdit*>(w)) {
        // Tested before clear(), which would otherwise empty a read-only box.
        if (rich->isReadOnly()) return;
        rich->clear();
        rich->pasteMessage();
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        if (!clipboardHasText()) return;
        const std::optional<int> v = toInt32(QApplication::clipboard()->text());
        // Text that is not a whole 32-bit integer leaves the old value in place.
        if (!v) return;
        // QSpinBox brings the value into its range, as the rule wants.
        spin->setValue(*v);
    } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
        // Checked ahead of clear(), so a clipboard without text does not wipe the entry.
        if (!clipboardHasText()) return;
        entry->clear();
        entry->paste();
    }
}

void ThlLNC::memSaveClick() {
    auto* b = qobject_cast<QPushButton*>(sender());
    if (!b) return;
    // Tags count from 1 and the registers from 0: Tag 2 uses register index 1 and the button
    // memRead2.
    const int n = b->property("Tag").toInt();
    auto* rich = qobject_cast<TPasteRichEdit*>(SelectedControl());
    const QString text = rich ? rich->wholeText() : QString();
    memoryRegisters_.at(n - 1) = text;
    auto* read = findChild<QPushButton*>(QStringLiteral("memRead%1").arg(n));
    read->setText(QStringLiteral("M%1R*").arg(n));
    read->setToolTip(readHint(text));
}

void ThlLNC::memReadClick() {
    auto* b = qobject_cast<QPushButton*>(sender());
    if (!b) return;
    const QString& text = memoryRegisters_.at(b->property("Tag").toInt() - 1);
    auto* rich = qobject_cast<TPasteRichEdit*>(SelectedControl());
    // An empty register is ignored rather than written, so reading it cannot erase the selected
    // box.
    if (text.isEmpty() || !rich || rich->isReadOnly()) return;
    rich->setPlainText(text);
}

// Undoes both marks memSaveClick() leaves on the read button: the asterisk in its caption and the
// stored text in its tooltip.
void ThlLNC::memClearClick() {
    auto* b = qobject_cast<QPushButton*>(sender());
    if (!b) return;
    const int n = b->property("Tag").toInt();
    memoryRegisters_.at(n - 1).clear();
    auto* read = findChild<QPushButton*>(QStringLiteral("memRead%1").arg(n));
    read->setText(QStringLiteral("M%1R").arg(n));
    read->setToolTip(QStringLiteral("Read Memory %1").arg(n));
}

// ---- Settings ------------------------------------------------------------------------------

void ThlLNC::readSettingsIntoConfigurePage() {
    // setValue() clamps, so a stored precision outside the spin box's range is shown as the
    // nearest limit.
    findChild<QSpinBox*>(QStringLiteral("spnOptPrec"))
        ->setValue(static_cast<int>(qz::ReadFloatPrecision()));
    // A changed state fires the click handler, which stores the same value again.
    findChild<QCheckBox*>(QStringLiteral("chkDigitGrouping"))->setChecked(qz::ReadDigitGrouping());
}

// Commits the precision on a mouse release, without waiting for the focus to leave the box.
void ThlLNC::spnOptPrecClick() {
    rchGeneralEnter(findChild<QSpinBox*>(QStringLiteral("spnOptPrec")));
    spnOptPrecExit();
}

void ThlLNC::spnOptPrecExit() {
    auto* box = findChild<QSpinBox*>(QStringLiteral("spnOptPrec"));
    // Typed text may still be pending; this turns it into the value read on the next line.
    box->interpretText();
    state_.setFloatPrecision(box->value());
    // Read back from state_, so the stored setting and the GMP default both follow what state_
    // holds.
    qz::StoreFloatPrecision(state_.FloatPrecision());
    // GMP applies this default, in bits, only to mpf variables initialised from now on; existing
    // ones keep their precision.
    mpf_set_default_prec(static_cast<mp_bitcnt_t>(state_.FloatPrecision()));
}

// Goes straight to the settings store, without a copy in state_, unlike the digit grouping below.
void ThlLNC::chkUseEcmClick() {
    qz::StoreUseEcm(findChild<QCheckBox*>(QStringLiteral("chkUseEcm"))->isChecked());
}

void ThlLNC::chkProvePrimalityClick() {
    qz::StoreProvePrimality(
        findChild<QCheckBox*>(QStringLiteral("chkProvePrimality"))->isChecked());
}

// state_ is updated first because the stored value is read back from it.
void ThlLNC::chkDigitGroupingClick() {
    state_.setDigitGrouping(findChild<QCheckBox*>(QStringLiteral("chkDigitGrouping"))->isChecked());
    qz::StoreDigitGrouping(state_.DigitGrouping());
}
