// The main window's life and its CALCULATE dispatch: start-up, first showing, the stop flags,
// Exit, the main tabs, the Base box, help.
#include "primeUnitMain.h"

#include "BasicActions.h"
#include "EngineError.h"
#include "HelpWindow.h"
#include "NumberText.h"
#include "PasteRichEditUnit.h"
#include "Pictures.h"
#include "SettingsStore.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>

#include <gmp.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <vector>

QString PlatformName() {
#if defined(__linux__)
    return QStringLiteral("Linux");
#elif defined(__FreeBSD__)
    return QStringLiteral("FreeBSD");
#elif defined(__APPLE__)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Unix");
#endif
}

namespace {

constexpr int ConfigurePageIndex = 3;

// Switches the buttons for the length of a calculation and back on every way out.
class CalcButtons {
public:
    CalcButtons(std::initializer_list<QPushButton*> onWhileRunning,
                std::initializer_list<QPushButton*> offWhileRunning)
        : on_(onWhileRunning), off_(offWhileRunning) {
        set(true);
    }
    ~CalcButtons() { set(false); }
    CalcButtons(const CalcButtons&) = delete;
    CalcButtons& operator=(const CalcButtons&) = delete;

private:
    void set(bool running) {
        for (QPushButton* b : on_)
            if (b) b->setEnabled(running);
        for (QPushButton* b : off_)
            if (b) b->setEnabled(!running);
    }
    std::vector<QPushButton*> on_;
    std::vector<QPushButton*> off_;
};

// The page's own inputs (number boxes, entries, spin boxes, check boxes and radio buttons) take
// no changes while its action runs, so that what the page shows is what the run works on.
class InputsLocked {
public:
    explicit InputsLocked(QWidget* page) {
        if (!page) return;
        for (QWidget* w : page->findChildren<QWidget*>()) {
            if (auto* rich = qobject_cast<TPasteRichEdit*>(w)) {
                if (!rich->isReadOnly()) readOnly_.push_back(rich);
            } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
                if (!entry->isReadOnly() && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
                    readOnly_.push_back(entry);
            } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
                if (!spin->isReadOnly()) readOnly_.push_back(spin);
            } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                if (b->isCheckable() && b->isEnabled()) disabled_.push_back(b);
            }
        }
        set(true);
    }
    ~InputsLocked() { set(false); }
    InputsLocked(const InputsLocked&) = delete;
    InputsLocked& operator=(const InputsLocked&) = delete;

private:
    void set(bool locked) {
        for (const QPointer<QWidget>& w : readOnly_) {
            if (auto* rich = qobject_cast<TPasteRichEdit*>(w.data())) rich->setReadOnly(locked);
            if (auto* entry = qobject_cast<QLineEdit*>(w.data())) entry->setReadOnly(locked);
            if (auto* spin = qobject_cast<QAbstractSpinBox*>(w.data())) spin->setReadOnly(locked);
        }
        for (const QPointer<QWidget>& w : disabled_)
            if (w) w->setEnabled(!locked);
    }
    std::vector<QPointer<QWidget>> readOnly_;
    std::vector<QPointer<QWidget>> disabled_;
};

} // namespace

ThlLNC::ThlLNC(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowCloseButtonHint),
      host_(this, [this](const QString& text, qz::TColor colour) { SetStatus(text, colour); }) {
    buildWindow();
    host_.explainMessage = [this](const QString& text) { return explainMessage(text); };
    bindActions();
    bindKeyboard();
    FormCreate();
}

ThlLNC::~ThlLNC() {
    if (help_) delete help_.data();
}

TPasteRichEdit* ThlLNC::box(const char* name) const {
    return control<TPasteRichEdit>(name);
}

std::string ThlLNC::boxText(const char* name) const {
    return box(name)->toPlainText().toStdString();
}

void ThlLNC::setBoxText(const char* name, const std::string& text) {
    box(name)->setPlainText(QString::fromStdString(text));
}

void ThlLNC::showResult(const char* name, const QString& text) {
    TPasteRichEdit* target = box(name);
    target->setResultText(text);
    target->waitFilled();
}

void ThlLNC::FormCreate() {
    // Client size and smallest size of the window; it opens centred on its screen and may grow
    // (maximised too), its result boxes with it.
    resize(652, 576);
    setMinimumSize(652, 540);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    setWindowTitle(
        QStringLiteral("Quanzo+ Calculator 2.5 (%1-bit edition)").arg(sizeof(void*) * 8));
    for (QString& r : memoryRegisters_)
        r.clear();
    CFTempFile.discard();
    FirstShow = true;

    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::WindowShortcut);
    connect(help, &QShortcut::activated, this, &ThlLNC::WMHelp);
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &ThlLNC::updatePasteButton);

    if (const auto folder = qz::AppDataFolder()) {
        appDataFolder_ = folder->string();
    } else {
        // Shown once the window is up, as the application's handler would.
        QMetaObject::invokeMethod(
            this, [this] { ShowErrorMessage(this, QString::fromLatin1(qz::MsgNoAppDataFolder)); },
            Qt::QueuedConnection);
    }
}

void ThlLNC::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (FirstShow) FormShow();
}

void ThlLNC::FormShow() {
    FirstShow = false;
    box("rchSum1")->setFocus();
    state_.setFloatPrecision(qz::ReadFloatPrecision());
    mpf_set_default_prec(static_cast<mp_bitcnt_t>(state_.FloatPrecision()));
    state_.setDigitGrouping(qz::ReadDigitGrouping());
    auto* ecm = findChild<QCheckBox*>(QStringLiteral("chkUseEcm"));
    const QSignalBlocker quiet(ecm); // reading the setting is no reason to write it back
    ecm->setChecked(qz::ReadUseEcm());
    auto* prove = findChild<QCheckBox*>(QStringLiteral("chkProvePrimality"));
    const QSignalBlocker quietProve(prove);
    prove->setChecked(qz::ReadProvePrimality());
}

void ThlLNC::closeEvent(QCloseEvent* event) {
    // A running action stops at its next check; the window closes either way. A running sieve
    // is suspended as by its Suspend button, so its work can be resumed. The safe-prime search
    // and the continued fraction only know Stop, and left running they would keep the program
    // alive with no window to stop them from.
    state_.flags().SuspendRequested = true;
    state_.flags().AbortRequested = true;
    state_.flags().StopRequested = true;
    if (help_) help_->close();
    event->accept();
}

void ThlLNC::SetStatus(const QString& text, qz::TColor colour) {
    // "Ready..." while CALCULATE still runs (a result box still filling) would be a lie: it
    // shows once the run is over.
    if (calculating_ && text == QLatin1String("Ready...")) {
        heldStatus_ = {text, colour};
        return;
    }
    auto* status = control<QLabel>("edSysStatus");
    status->setStyleSheet(QStringLiteral("color: %1;").arg(ToQColor(colour).name()));
    status->setText(text);
    QCoreApplication::processEvents();
}

// ---- CALCULATE -----------------------------------------------------------------------------

// The Basic and Miscellaneous actions run off the window's thread (a million-digit factorial or a
// division at 10^8 bits takes seconds) with their box texts and spin values read before, and
// their results filled in after, on this thread.
void ThlLNC::bindActions() {
    using namespace qz;
    auto page = [this](const char* name) { return control<QWidget>(name); };
    auto spin = [this](const char* name) { return control<QSpinBox>(name)->value(); };
    auto checked = [this](const char* name) { return control<QCheckBox>(name)->isChecked(); };

    // One result box: `compute` runs on the worker with the Host it is given.
    auto single = [this](const char* result, std::function<ResultText(Host&)> compute) {
        setBoxText(result, {});
        std::optional<QString> out;
        RunOffThread(this, host_, [&](Host& h) {
            if (const ResultText r = compute(h)) out = QString::fromStdString(*r);
        });
        if (out) showResult(result, *out);
    };
    auto pair = [this](const char* first, const char* second,
                       std::function<ResultPair(Host&)> compute) {
        setBoxText(first, {});
        setBoxText(second, {});
        std::optional<std::pair<QString, QString>> out;
        RunOffThread(this, host_, [&](Host& h) {
            if (const ResultPair r = compute(h))
                out.emplace(QString::fromStdString(r->first), QString::fromStdString(r->second));
        });
        if (!out) return;
        showResult(first, out->first);
        showResult(second, out->second);
    };

    using Binary = ResultText (*)(std::string, std::string, const CalcSettings&, Host&);
    auto binary = [=, this](const char* a, const char* b, const char* result, Binary op) {
        return [=, this] {
            const CalcSettings s = state_.settings();
            const std::string ta = boxText(a), tb = boxText(b);
            single(result, [&](Host& h) { return op(ta, tb, s, h); });
        };
    };
    actions_[page("tabAddition")] = binary("rchSum1", "rchSum2", "rchSum", ComputeSum);
    actions_[page("tabSubtraction")] = binary("rchSub1", "rchSub2", "rchSub", ComputeDifference);
    actions_[page("tabProduct")] = binary("rchPD1", "rchPD2", "rchPD", ComputeProduct);
    actions_[page("tabGCD")] = binary("rchGCD1", "rchGCD2", "rchGCDResult", ComputeGCD);
    actions_[page("tabLCM")] = binary("rchLCM1", "rchLCM2", "rchLCMResult", ComputeLCM);

    actions_[page("tabDivision")] = [=, this] {
        const CalcSettings s = state_.settings();
        const std::string a = boxText("rchDiv1"), b = boxText("rchDiv2");
        const bool asFloat = checked("chkAsFloatingPoint");
        pair("rchDiv", "rchRest", [&](Host& h) { return ComputeQuotient(a, b, asFloat, s, h); });
    };
    actions_[page("tabPower")] = [=, this] {
        const CalcSettings s = state_.settings();
        const std::string a = boxText("rchPower");
        const int e = spin("spPowerValue");
        single("rchPowers", [&](Host& h) { return ComputePower(a, e, s, h); });
    };
    actions_[page("tabRoot")] = [=, this] {
        const CalcSettings s = state_.settings();
        const std::string a = boxText("rchBaseNum");
        const int n = spin("spRootValue");
        const bool asFloat = checked("chkAsFloatingPointRoot");
        pair("rchRoot", "rchRootRest", [&](Host& h) { return ComputeRoot(a, n, asFloat, s, h); });
    };
    actions_[page("tabFactorial")] = [=, this] {
        const CalcSettings s = state_.settings();
        const int n = spin("spFactorial");
        single("rchFactorial", [&](Host& h) { return ComputeFactorial(n, s, h); });
    };
    actions_[page("tabBaseTobase")] = [=, this] {
        const CalcSettings s = state_.settings();
        const std::string a = boxText("rchDec");
        const int from = spin("spBase1"), to = spin("spBase2");
        const bool upper = checked("chkBaseLettersInUpperCase");
        single("rchBin", [&](Host& h) { return ConvertBase(a, from, to, upper, s, h); });
    };
    actions_[page("tabPermutation")] = [=, this] {
        const CalcSettings s = state_.settings();
        const std::string a = boxText("rchArrangements");
        const int k = spin("spnArrangements");
        single("rchArrangementsResult", [&](Host& h) { return ComputePermutations(a, k, s, h); });
    };
    actions_[page("tabCombination")] = [=, this] {
        const CalcSettings s = state_.settings();
        const std::string a = boxText("rchCombinations");
        const int k = spin("spnCombinations");
        single("rchCombinationsResult", [&](Host& h) { return ComputeCombinations(a, k, s, h); });
    };

    actions_[page("tabFactoring")] = [this] { runFactoring(); };
    actions_[page("tabPrimality")] = [this] { runPrimality(); };
    actions_[page("tabNextPrime")] = [this] { runNextPrime(); };
    actions_[page("tabContinuedFractions")] = [this] { runContinuedFraction(); };
}

// The innermost shown page: pgMain's page, then the page of each page control inside it.
QWidget* ThlLNC::activeSubPage() const {
    QWidget* page = control<QTabWidget>("pgMain")->currentWidget();
    while (page) {
        QTabWidget* inner = page->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
        if (!inner) break;
        page = inner->currentWidget();
    }
    return page;
}

// The keyboard's way to CALCULATE: Ctrl+Enter anywhere in the window, Enter in the one-line
// boxes (entries and spin boxes). It goes through the button, so it does nothing while an action
// runs (the button is disabled then) and a run never starts inside another.
void ThlLNC::bindKeyboard() {
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &ThlLNC::calculateFromKeyboard);
    }
    // A spin box hands Enter on as its line edit's returnPressed, after it has read its text.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        if (!edit->isReadOnly())
            connect(edit, &QLineEdit::returnPressed, this, &ThlLNC::calculateFromKeyboard);
    for (QTabWidget* pages : findChildren<QTabWidget*>())
        connect(pages, &QTabWidget::currentChanged, this, &ThlLNC::focusFirstBox);
}

void ThlLNC::calculateFromKeyboard() {
    control<QPushButton>("btCalc")->click();
}

// A page just shown puts the cursor in its number box (the first, where it has several), or in
// its first one-line box when it has none, so the keyboard can go on from there. The Configure
// page is left alone: changing tabs must not select its precision box.
void ThlLNC::focusFirstBox() {
    QWidget* page = activeSubPage();
    if (!page || page->objectName() == QLatin1String("tabConfigure") || !page->isVisible()) return;
    const QList<QWidget*> controls = page->findChildren<QWidget*>();
    auto usable = [page](const QWidget* w) { return w->isEnabled() && w->isVisibleTo(page); };
    for (QWidget* w : controls) {
        const auto* box = qobject_cast<TPasteRichEdit*>(w);
        if (box && !box->isReadOnly() && usable(w)) {
            w->setFocus(Qt::TabFocusReason);
            enterFocusedBox();
            return;
        }
    }
    for (QWidget* w : controls) {
        const auto* entry = qobject_cast<QLineEdit*>(w);
        const bool oneLine =
            qobject_cast<QSpinBox*>(w) || (entry && !entry->isReadOnly() &&
                                           !qobject_cast<QAbstractSpinBox*>(entry->parentWidget()));
        if (oneLine && usable(w)) {
            w->setFocus(Qt::TabFocusReason);
            enterFocusedBox();
            return;
        }
    }
}

void ThlLNC::btCalcClick() {
    auto& flags = state_.flags();
    flags.AbortRequested = false;
    flags.SuspendRequested = false;
    calculating_ = true;
    heldStatus_.reset();
    try {
        CalcButtons buttons(
            {control<QPushButton>("btAbortFactorization"), control<QPushButton>("btContinuedStop")},
            {control<QPushButton>("btSaveCF"), control<QPushButton>("btCalc")});
        const InputsLocked locked(activeSubPage());
        host_.pump();
        const auto action = actions_.find(activeSubPage());
        if (action != actions_.end()) action->second();
    } catch (const std::bad_alloc&) {
        ShowErrorMessage(this, QStringLiteral("Out of memory"));
    } catch (const std::exception& e) {
        // The application's handler: the engine's own message, word for word.
        ShowErrorMessage(this, QString::fromStdString(e.what()));
    } catch (...) {
        ShowErrorMessage(this, QStringLiteral("Unexpected error"));
    }
    host_.progressSink = nullptr;
    calculating_ = false;
    if (heldStatus_) SetStatus(heldStatus_->first, heldStatus_->second);
    heldStatus_.reset();
    updateSaveButton();
}

void ThlLNC::btContinuedStopClick() {
    auto* b = qobject_cast<QPushButton*>(sender());
    if (!b) return;
    auto& flags = state_.flags();
    const int tag = b->property("Tag").toInt();
    flags.StopRequested = true;
    if (tag >= 1) flags.AbortRequested = true;
    if (tag >= 2) flags.SuspendRequested = true;
    host_.pump();
}

// "Invalid number" during CALCULATE names the page's box that holds it and says why.
QString ThlLNC::explainMessage(const QString& text) const {
    QWidget* page = activeSubPage();
    if (!calculating_ || !page || text != QLatin1String(qz::MsgInvalidNumber)) return text;
    const int base = page->objectName() == QLatin1String("tabBaseTobase")
                         ? control<QSpinBox>("spBase1")->value()
                         : state_.NumberBase();
    for (QWidget* w : page->findChildren<QWidget*>()) {
        const QString caption = w->property("OperandCaption").toString();
        if (caption.isEmpty()) continue;
        QString value;
        if (auto* rich = qobject_cast<TPasteRichEdit*>(w))
            value = rich->toPlainText();
        else if (auto* entry = qobject_cast<QLineEdit*>(w))
            value = entry->text();
        // An empty entry stands for its default (P and D 0, Q 1).
        if (value.isEmpty() && qobject_cast<QLineEdit*>(w)) continue;
        const std::string why = qz::InvalidNumberReason(value.toStdString(), base);
        if (!why.empty())
            return QStringLiteral("%1 in \"%2\": %3")
                .arg(text, caption, QString::fromStdString(why));
    }
    return text;
}

void ThlLNC::SpeedButton1Click() {
    close(); // closeEvent stops (and suspends) what is running
}

// ---- Tabs, base, help ----------------------------------------------------------------------

void ThlLNC::pgMainChange(int index) {
    ClearSelectedBox();
    if (index == ConfigurePageIndex) {
        readSettingsIntoConfigurePage();
        control<QLabel>("lblVersion")->setText(QStringLiteral("Version: 2.5"));
        return;
    }
    // The box that keeps the cursor on the new page stays the selected one, with its own
    // picture; focusFirstBox then moves both to the page's first box.
    enterFocusedBox();
}

// Selects the box that has the cursor, when it is one of the panel's boxes on the page shown:
// after a page change the cursor can stay where it is, and no focus-in event says so.
void ThlLNC::enterFocusedBox() {
    QWidget* focused = QApplication::focusWidget();
    if (focused && !focused->property("Tag").isValid() &&
        qobject_cast<QAbstractSpinBox*>(focused->parentWidget()))
        focused = focused->parentWidget(); // the line edit inside a spin box
    if (!focused || !isAncestorOf(focused) || !focused->isVisible()) return;
    rchGeneralEnter(focused);
}

void ThlLNC::spBaseChange(int value) {
    // The state ignores a value outside 2..36, so NumberBase never leaves the range.
    state_.setNumberBase(value);
}

void ThlLNC::spBaseExit() {
    auto* spBase = control<QSpinBox>("spBase");
    if (spBase->value() < qz::MinBase) spBase->setValue(qz::MinBase);
    state_.setNumberBase(spBase->value());
}

void ThlLNC::chkBaseLettersInUpperCaseClick() {
    TPasteRichEdit* target = box("rchBin");
    const QString text = target->wholeText();
    if (text.trimmed().isEmpty()) return;
    const bool upper = control<QCheckBox>("chkBaseLettersInUpperCase")->isChecked();
    target->setResultText(upper ? text.toUpper() : text.toLower());
}

void ThlLNC::rbPrimalityTestClick() {
    control<QSpinBox>("spnRabin")->setEnabled(!control<QRadioButton>("rbBPSW")->isChecked());
}

void ThlLNC::WMHelp() {
    // The context of the focused control; a control without one (0) opens the window's topic.
    int context = 0;
    if (QWidget* w = QApplication::focusWidget()) {
        // The line edit inside a spin box stands for its spin box.
        if (!w->property("HelpContext").isValid() && qobject_cast<QAbstractSpinBox*>(w->parent()))
            w = w->parentWidget();
        context = w->property("HelpContext").toInt();
    }
    showHelp(context == 0 ? 10 : context);
}

void ThlLNC::showHelp(int context) {
    if (!help_) help_ = new HelpWindow;
    help_->showTopic(context);
}
