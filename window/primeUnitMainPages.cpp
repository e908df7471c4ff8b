// Building the main window: panels, pages and their controls, with the form names, Tags and
// help contexts that the handlers, the style sheet, help and the tests look them up by.
#include "primeUnitMain.h"

#include "PasteRichEditUnit.h"
#include "Pictures.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <gmp.h>

#include <climits>

namespace {

// Help context numbers of the pages.
constexpr int HelpWindowTopic = 10;
// These numbers travel as the "HelpContext" property to WMHelp and from there to
// HelpWindow::showTopic, so a number changed here must name a topic the help window knows.
constexpr int HelpBasic = 30;
constexpr int HelpMisc = 100;
constexpr int HelpContinuedFractions = 120;
constexpr int HelpPrimality = 130;
constexpr int HelpFactoring = 140;

// Sets the three things the rest of the window finds a control by: control<T>() searches for the
// object name, the click handlers read "Tag", and WMHelp reads "HelpContext". Both properties are
// set even when 0, and that matters: enterFocusedBox and WMHelp recognise the line edit inside a
// spin box by its lack of a valid property. The pointer comes back with its own type, so a call
// can stand inside addWidget.
template <class W> W* named(W* w, const char* name, int tag = 0, int helpContext = 0) {
    w->setObjectName(QString::fromLatin1(name));
    w->setProperty("Tag", tag);
    // With 0, F1 on the control opens the window's own topic, 10.
    w->setProperty("HelpContext", helpContext);
    return w;
}

// The button is made without a parent; the layout it is added to hands it to the panel, which then
// owns it. For buttons wired to btContinuedStopClick the tag chooses the flags: 0 sets Stop, 1
// adds Abort, 2 adds Suspend as well.
QPushButton* button(const char* name, const QString& caption, int tag, int helpContext,
                    const QString& hint = {}) {
    auto* b = named(new QPushButton(caption), name, tag, helpContext);
    if (!hint.isEmpty()) b->setToolTip(hint);
    // Tab reaches every button; a click leaves the focus, and so the selected box, where it was.
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// Building the layout with the page as its parent installs it there, so each widget or filled row
// a caller adds becomes a child of the page at once, in the order of adding. focusFirstBox relies
// on that order to find the page's first box.
QVBoxLayout* pageLayout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(2);
    return layout;
}

// A sunken read-only text such as the time of a factorization or the count of convergents.
QLineEdit* readOnlyEntry(const char* name, int helpContext) {
    auto* e = named(new QLineEdit, name, 0, helpContext);
    // Has to be set while the window is being built: bindKeyboard runs right after buildWindow and
    // connects Enter to CALCULATE for each line edit that is not read-only. focusFirstBox and
    // InputsLocked pass over read-only entries too.
    e->setReadOnly(true);
    e->setProperty("ReadOnlyEntry", true);
    return e;
}

} // namespace

QLabel* ThlLNC::boxLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setProperty("BoxLabel", true);
    return label;
}

// Used for pgMain and for the page controls nested in its pages. activeSubPage walks down from one
// to the next through their current pages.
QTabWidget* ThlLNC::pageControl(const char* name, int helpContext) {
    auto* pages = named(new QTabWidget, name, 0, helpContext);
    pages->setTabPosition(QTabWidget::South);
    pages->setDocumentMode(false);
    return pages;
}

// For a page with an action the name must be the one bindActions looks up. With another name the
// lookup gives null, the action is stored under a null key, and CALCULATE on the page finds
// nothing to run.
QWidget* ThlLNC::subPage(QTabWidget* pages, const char* name, const QString& caption,
                         int helpContext) {
    auto* page = named(new QWidget, name, 0, helpContext);
    pages->addTab(page, caption);
    return page;
}

// Puts a label and, below it, a box into the page's layout. Only a writable box gets an
// "OperandCaption", so explainMessage looks for a bad number among the inputs and skips the
// results. The stretch shares out the page's spare height among its boxes, while labels and rows
// take what they need.
TPasteRichEdit* ThlLNC::numberBox(QVBoxLayout* layout, const char* name, const QString& label,
                                  int tag, bool readOnly, int helpContext, int stretch) {
    auto* box = named(new TPasteRichEdit, name, tag, helpContext);
    box->setReadOnly(readOnly);
    if (!readOnly) {
        QString caption = label;
        // The caption is quoted inside a message, where the colon would be in the way: "Dividend:"
        // becomes Dividend, and the user reads the error text followed by in "Dividend" and the
        // reason.
        if (caption.endsWith(QLatin1Char(':'))) caption.chop(1);
        box->setProperty("OperandCaption", caption);
    }
    // Results are replaced as a whole; an undo history of a million digits buys nothing.
    if (readOnly) box->setUndoRedoEnabled(false);
    box->installEventFilter(this);
    layout->addWidget(boxLabel(label));
    layout->addWidget(box, stretch);
    return box;
}

QSpinBox* ThlLNC::spinBox(const char* name, int min, int max, int value, int tag, int helpContext) {
    auto* spin = named(new QSpinBox, name, tag, helpContext);
    // The range goes first because setValue clamps to the range in force. A new QSpinBox allows 0
    // to 99, so the 1000000 of spConvergents would end up as 99 if the value were set before the
    // range.
    spin->setRange(min, max);
    spin->setValue(value);
    spin->setMinimumWidth(110);
    spin->installEventFilter(this);
    return spin;
}

// Runs first in the constructor's body, as bindActions, bindKeyboard and FormCreate look the
// controls up by name. Widgets are built without a parent and join the window only when their
// layout or tab is attached, so a handler that searches the window cannot find them before that.
void ThlLNC::buildWindow() {
    setObjectName(QStringLiteral("hlLNC"));
    setProperty("HelpContext", HelpWindowTopic);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildTitlePanel());

    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(4, 4, 4, 0);
    middle->setSpacing(4);
    auto* pgMain = pageControl("pgMain", 0);
    // The order of these four calls fixes the page indexes: Basic 0, Miscellaneous 1, Advanced 2,
    // Configure 3. pgMainChange compares with ConfigurePageIndex, which is 3, so a page put in
    // before Configure needs that constant changed too.
    pgMain->addTab(buildBasicPage(), QStringLiteral("Basic Operations"));
    pgMain->addTab(buildMiscPage(), QStringLiteral("Miscellaneous"));
    pgMain->addTab(buildAdvancedPage(), QStringLiteral("Advanced"));
    // A single ampersand in a tab caption marks a shortcut letter; the doubled one is shown as one
    // plain "&".
    pgMain->addTab(buildConfigurePage(), QStringLiteral("Configure && About..."));
    // The stretch of 1 gives the pages all the extra width when the window grows; the right-hand
    // panel has a fixed width.
    middle->addWidget(pgMain, 1);
    middle->addWidget(buildRightPanel());
    root->addLayout(middle, 1);
    root->addWidget(buildBottomPanel());
    // Connected after the tabs and panels exist. Adding the first tab already moves the current
    // index from -1 to 0, and pgMainChange would then run before the right-hand panel was built.
    // It is also connected before bindKeyboard adds focusFirstBox to the same signal, and slots
    // run in the order of connection, so the new page's first box has the last word.
    connect(pgMain, &QTabWidget::currentChanged, this, &ThlLNC::pgMainChange);
}

QWidget* ThlLNC::buildTitlePanel() {
    auto* panel = named(new QFrame, "capPanel");
    panel->setFixedHeight(40);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(10, 2, 10, 2);
    auto* icon = new QLabel;
    icon->setPixmap(QuanzopIcon(28));
    auto* title = named(
        new QLabel(QStringLiteral("Quanzo+  Arbitrary Precision Calculator for ") + PlatformName()),
        "lblAdvertiseName");
    layout->addWidget(icon);
    layout->addWidget(title, 1);
    return panel;
}

QWidget* ThlLNC::buildRightPanel() {
    auto* panel = named(new QFrame, "Panel1");
    panel->setFixedWidth(84);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(5, 4, 5, 4);
    layout->setSpacing(3);

    layout->addWidget(new QLabel(QStringLiteral("Base:")));
    auto* spBase = spinBox("spBase", qz::MinBase, qz::MaxBase, 10, 5, 0);
    // Undoes the 110 pixels spinBox asks for: the panel is 84 wide and its margins take 5 on each
    // side, which leaves 74.
    spBase->setMinimumWidth(0);
    // When editing ends on a number below the range, the box goes to the nearest limit instead of
    // back to the previous base: a lone 1 becomes the smallest base, 2.
    spBase->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    // The starting 10 is set before this connection, so building the panel does not call
    // spBaseChange.
    connect(spBase, &QSpinBox::valueChanged, this, &ThlLNC::spBaseChange);
    layout->addWidget(spBase);

    layout->addSpacing(4);
    layout->addWidget(new QLabel(QStringLiteral("Box:")));
    auto* imgBox = named(new QLabel, "imgBox");
    imgBox->setAlignment(Qt::AlignCenter);
    // selectedBox_ starts at -1, no box, and the indicator starts with the picture that matches.
    // The picture's number is kept as a property beside the pixmap, and the two have to change
    // together.
    imgBox->setPixmap(BoxPicture(NoBoxPicture));
    imgBox->setProperty("Picture", NoBoxPicture);
    layout->addWidget(imgBox);
    layout->addSpacing(4);

    // One row describes three buttons. The prefix followed by the register number is the object
    // name, and %1 in the caption and hint is replaced by the same number: for memSave and 2 that
    // gives memSave2, "M2S" and "Save Memory 2".
    struct MemoryKind {
        const char* prefix;
        const char* caption;
        const char* hint;
        const char* colour;
        void (ThlLNC::*handler)();
    };
    const MemoryKind kinds[] = {
        {"memClear", "M%1C", "Clear Memory %1", "red", &ThlLNC::memClearClick},
        {"memRead", "M%1R", "Read Memory %1", "olive", &ThlLNC::memReadClick},
        {"memSave", "M%1S", "Save Memory %1", "green", &ThlLNC::memSaveClick},
    };
    for (const MemoryKind& kind : kinds) {
        // Registers count from 1 here, as in MemoryRegister(n), which reads element n - 1. The
        // upper limit must stay the size of memoryRegisters_, 3; at() throws for a register beyond
        // it.
        for (int n = 1; n <= 3; ++n) {
            const QByteArray name = QByteArray(kind.prefix) + QByteArray::number(n);
            auto* b = button(name.constData(), QString::fromLatin1(kind.caption).arg(n), n, 0,
                             QString::fromLatin1(kind.hint).arg(n));
            b->setProperty("MemoryKind", QString::fromLatin1(kind.colour));
            // The three buttons of a kind share one handler without arguments, so the register
            // number goes along as the button's Tag.
            connect(b, &QPushButton::clicked, this, kind.handler);
            layout->addWidget(b);
        }
        layout->addSpacing(4);
    }

    auto* btClear =
        button("btClear", QStringLiteral("Clear"), 0, 0, QStringLiteral("Clear selected box"));
    auto* btCopy = button("btCopy", QStringLiteral("Copy"), 0, 0,
                          QStringLiteral("Copy box contents to clipboard"));
    auto* btPaste = button("btPaste", QStringLiteral("Paste"), 0, 0,
                           QStringLiteral("Paste clipboard contents to box"));
    connect(btClear, &QPushButton::clicked, this, &ThlLNC::btClearClick);
    connect(btCopy, &QPushButton::clicked, this, &ThlLNC::btCopyClick);
    connect(btPaste, &QPushButton::clicked, this, &ThlLNC::btPasteClick);
    layout->addWidget(btClear);
    layout->addWidget(btCopy);
    layout->addWidget(btPaste);
    // Takes up the spare height below the buttons, so that they stay together at the top when the
    // window grows.
    layout->addStretch(1);
    return panel;
}

QWidget* ThlLNC::buildBottomPanel() {
    auto* panel = named(new QFrame, "Panel2");
    panel->setFixedHeight(67);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);

    // The ampersand makes Alt+X press the button. Its slot closes the window, so it goes through
    // closeEvent and its stop flags just as the title bar's close button does.
    auto* exit = button("SpeedButton1", QStringLiteral("E&xit Quanzo+"), 0, 0);
    exit->setMinimumWidth(110);
    connect(exit, &QPushButton::clicked, this, &ThlLNC::SpeedButton1Click);
    layout->addWidget(exit);

    // This stretch and the equal one after the status share the spare width, which keeps the
    // status between Exit and CALCULATE as the window widens.
    layout->addStretch(1);
    layout->addWidget(new QLabel(QStringLiteral("Status:")));
    // SetStatus finds this label by its name. The text is the same "Ready..." that SetStatus holds
    // back while a calculation runs.
    auto* status = named(new QLabel(QStringLiteral("Ready...")), "edSysStatus");
    status->setFrameShape(QFrame::Panel);
    status->setFrameShadow(QFrame::Sunken);
    status->setMinimumWidth(150);
    status->setFixedHeight(26);
    status->setIndent(6);
    layout->addWidget(status);
    layout->addStretch(1);

    auto* calc = button("btCalc", QStringLiteral("CALCULATE"), 0, 0);
    calc->setMinimumWidth(200);
    calc->setMinimumHeight(44);
    QFont big(QStringLiteral("Tahoma"));
    // A size in pixels, not points, keeps the caption in proportion to the button's minimum height
    // of 44, whatever the screen's resolution. Where the font family is not installed, Qt takes
    // another one.
    big.setPixelSize(20);
    big.setBold(true);
    calc->setFont(big);
    connect(calc, &QPushButton::clicked, this, &ThlLNC::btCalcClick);
    layout->addWidget(calc);
    return panel;
}

QWidget* ThlLNC::buildBasicPage() {
    auto* tab = named(new QWidget, "tabBasic", 0, HelpBasic);
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* pages = pageControl("pgBasic", HelpBasic);
    // The layout makes the page control a direct child of the tab. activeSubPage searches direct
    // children only, so with another widget in between it would stop at this tab and CALCULATE
    // would find no action. The Miscellaneous, Combinations and Advanced pages are built the same
    // way.
    outer->addWidget(pages);
    const int h = HelpBasic;

    struct Binary {
        const char* page;
        const char* caption;
        const char* first;
        const char* firstLabel;
        const char* second;
        const char* secondLabel;
        const char* result;
        const char* resultLabel;
    };
    // The page and box names appear again in bindActions, which reads the two operands and fills
    // the result by them. A name changed in one place must be changed in the other.
    const Binary binaries[] = {
        {"tabAddition", "Addition", "rchSum1", "First number:", "rchSum2",
         "Second number:", "rchSum", "Sum:"},
        {"tabSubtraction", "Subtraction", "rchSub1", "First number:", "rchSub2",
         "Second number:", "rchSub", "Subtraction:"},
        {"tabProduct", "Product", "rchPD1", "First number:", "rchPD2", "Second number:", "rchPD",
         "Product:"},
    };
    for (const Binary& b : binaries) {
        auto* layout = pageLayout(subPage(pages, b.page, QString::fromLatin1(b.caption), h));
        // The tags on this page go by role, not by place: 4 for the first operand, 2 for the
        // second, 0 for the main result, 3 for a remainder. They repeat from page to page, so a
        // Tag alone does not identify a box.
        numberBox(layout, b.first, QString::fromLatin1(b.firstLabel), 4, false, h);
        numberBox(layout, b.second, QString::fromLatin1(b.secondLabel), 2, false, h);
        // With stretches of 1, 1 and 2 the result gets about half of the height the three boxes
        // share.
        numberBox(layout, b.result, QString::fromLatin1(b.resultLabel), 0, true, h, 2);
    }

    {
        auto* layout = pageLayout(subPage(pages, "tabDivision", QStringLiteral("Division"), h));
        numberBox(layout, "rchDiv1", QStringLiteral("Dividend:"), 4, false, h);
        numberBox(layout, "rchDiv2", QStringLiteral("Divisor:"), 2, false, h);
        // The quotient and the remainder come from one ComputeQuotient call as a pair. Both boxes
        // are emptied before it starts, and both stay empty when it returns no result.
        numberBox(layout, "rchDiv", QStringLiteral("Quotient:"), 0, true, h);
        numberBox(layout, "rchRest", QStringLiteral("Remainder:"), 3, true, h);
        layout->addWidget(named(new QCheckBox(QStringLiteral("Calculate always as Floating Point")),
                                "chkAsFloatingPoint", 0, h));
    }
    {
        auto* layout = pageLayout(subPage(pages, "tabPower", QStringLiteral("Power"), h));
        numberBox(layout, "rchPower", QStringLiteral("Base:"), 4, false, h);
        auto* row = new QHBoxLayout;
        row->addWidget(boxLabel(QStringLiteral("Integer Exponent (b10):")));
        // Starting the range at 0 keeps negative exponents out, and INT_MAX is the most the int
        // handed to ComputePower can hold.
        row->addWidget(spinBox("spPowerValue", 0, INT_MAX, 2, 6, h));
        row->addStretch(1);
        layout->addLayout(row);
        numberBox(layout, "rchPowers", QStringLiteral("Result:"), 0, true, h, 2);
    }
    {
        auto* layout = pageLayout(subPage(pages, "tabRoot", QStringLiteral("Root"), h));
        // Tag 4, the first operand's: the "Box:" indicator shows what the box is.
        numberBox(layout, "rchBaseNum", QStringLiteral("Number:"), 4, false, h);
        auto* row = new QHBoxLayout;
        row->addWidget(boxLabel(QStringLiteral("Integer Exponent (b10):")));
        // The range starts at 0 here too, so ComputeRoot can be called with n = 0 as well as with
        // 1 and up.
        row->addWidget(spinBox("spRootValue", 0, INT_MAX, 2, 6, h));
        row->addStretch(1);
        layout->addLayout(row);
        numberBox(layout, "rchRoot", QStringLiteral("Root:"), 0, true, h);
        numberBox(layout, "rchRootRest", QStringLiteral("Rest:"), 3, true, h);
        layout->addWidget(named(new QCheckBox(QStringLiteral("Calculate always as Floating Point")),
                                "chkAsFloatingPointRoot", 0, h));
    }
    {
        auto* layout = pageLayout(subPage(pages, "tabFactorial", QStringLiteral("Factorial"), h));
        auto* row = new QHBoxLayout;
        row->addWidget(boxLabel(QStringLiteral("Number:")));
        // The page has no writable number box, so focusFirstBox falls through to its second loop
        // and puts the cursor in this spin box. Enter in it starts the calculation.
        row->addWidget(spinBox("spFactorial", 1, INT_MAX, 2, 6, h));
        row->addStretch(1);
        layout->addLayout(row);
        numberBox(layout, "rchFactorial", QStringLiteral("Factorial:"), 0, true, h);
    }
    return tab;
}

QWidget* ThlLNC::buildMiscPage() {
    const int h = HelpMisc;
    auto* tab = named(new QWidget, "tabMisc", 0, h);
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* pages = pageControl("pgMisc", h);
    outer->addWidget(pages);

    for (const char* kind : {"GCD", "LCM"}) {
        const QString k = QString::fromLatin1(kind);
        // The names are put together from the kind: GCD gives tabGCD, rchGCD1, rchGCD2 and
        // rchGCDResult. bindActions has them written out in full, so a search for the whole name
        // leads there and not here. The byte arrays are named variables because constData() points
        // into them.
        const QByteArray page = "tab" + QByteArray(kind);
        const QByteArray first = "rch" + QByteArray(kind) + "1";
        const QByteArray second = "rch" + QByteArray(kind) + "2";
        const QByteArray result = "rch" + QByteArray(kind) + "Result";
        auto* layout = pageLayout(subPage(pages, page.constData(), k, h));
        numberBox(layout, first.constData(), QStringLiteral("First number:"), 4, false, h);
        numberBox(layout, second.constData(), QStringLiteral("Second number:"), 2, false, h);
        numberBox(layout, result.constData(), k + QLatin1Char(':'), 0, true, h, 2);
    }
    {
        auto* layout =
            pageLayout(subPage(pages, "tabBaseTobase", QStringLiteral("Base Conversion"), h));
        auto* row = new QHBoxLayout;
        row->addWidget(boxLabel(QStringLiteral("Source Base:")));
        // This page reads its number in the source base given here, not in the base of the
        // right-hand panel. explainMessage makes the same exception when it looks for the bad
        // digit.
        row->addWidget(spinBox("spBase1", qz::MinBase, qz::MaxBase, 10, 6, h));
        row->addSpacing(20);
        row->addWidget(boxLabel(QStringLiteral("Target Base:")));
        row->addWidget(spinBox("spBase2", qz::MinBase, qz::MaxBase, 2, 7, h));
        row->addStretch(1);
        layout->addLayout(row);
        numberBox(layout, "rchDec", QStringLiteral("Enter or paste Source Number:"), 4, false, h);
        numberBox(layout, "rchBin", QStringLiteral("Target:"), 0, true, h, 2);
        auto* upper = named(new QCheckBox(QStringLiteral("Show letters in result in upper case")),
                            "chkBaseLettersInUpperCase", 0, h);
        // Checked before the signal is connected. The handler looks for rchBin in the window, and
        // this page is not part of the window yet, so it would get a null box and use it.
        upper->setChecked(true);
        connect(upper, &QCheckBox::toggled, this, &ThlLNC::chkBaseLettersInUpperCaseClick);
        layout->addWidget(upper);
    }
    {
        auto* combi = subPage(pages, "tabCombinatorics", QStringLiteral("Combinations"), h);
        auto* outerCombi = new QVBoxLayout(combi);
        outerCombi->setContentsMargins(0, 0, 0, 0);
        auto* pgCombi = pageControl("pgCombi", h);
        // A third level of tabs: pgMain, pgMisc, pgCombi. The loop in activeSubPage goes down
        // until a page holds no further page control, so the actions belong to the two inner pages
        // and tabCombinatorics has none.
        outerCombi->addWidget(pgCombi);
        struct Kind {
            const char* page;
            const char* caption;
            const char* n;
            const char* k;
            const char* result;
            const char* resultLabel;
        };
        const Kind kinds[] = {
            {"tabPermutation", "Permutations", "rchArrangements", "spnArrangements",
             "rchArrangementsResult", "Permutations:"},
            {"tabCombination", "Combinations", "rchCombinations", "spnCombinations",
             "rchCombinationsResult", "Combinations (Binomial coefficient):"},
        };
        for (const Kind& kind : kinds) {
            auto* layout =
                pageLayout(subPage(pgCombi, kind.page, QString::fromLatin1(kind.caption), h));
            numberBox(layout, kind.n, QStringLiteral("Total number of objects:"), 4, false, h);
            auto* row = new QHBoxLayout;
            row->addWidget(boxLabel(QStringLiteral("Number of selected objects:")));
            // Choosing 0 objects is allowed. The count is a spin box's int, while the total above
            // is text of any length and goes to the calculation as a string.
            row->addWidget(spinBox(kind.k, 0, INT_MAX, 2, 6, h));
            row->addStretch(1);
            layout->addLayout(row);
            numberBox(layout, kind.result, QString::fromLatin1(kind.resultLabel), 0, true, h, 2);
        }
    }
    return tab;
}

QWidget* ThlLNC::buildAdvancedPage() {
    auto* tab = named(new QWidget, "tabAdvanced", 0, HelpFactoring);
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* pages = pageControl("pgAdvanced", HelpFactoring);
    outer->addWidget(pages);
    // These four builders name their own pages, so subPage is not needed; addTab gives the page
    // its caption and makes the page control its owner.
    pages->addTab(buildFactoringPage(), QStringLiteral("Factoring"));
    pages->addTab(buildPrimalityPage(), QStringLiteral("Primality Testing"));
    pages->addTab(buildNextPrimePage(), QStringLiteral("Next Probable Prime"));
    pages->addTab(buildContinuedFractionsPage(), QStringLiteral("Continued Fractions"));
    return tab;
}

QWidget* ThlLNC::buildFactoringPage() {
    const int h = HelpFactoring;
    auto* page = named(new QWidget, "tabFactoring", 0, h);
    auto* layout = pageLayout(page);
    numberBox(layout, "rchNumber", QStringLiteral("Number to factor:"), 4, false, h);
    // Three parts of the height to one: the list of results gets about three quarters of what the
    // two boxes share.
    numberBox(layout, "rchFactors", QStringLiteral("Results:"), 0, true, h, 3);
    // The two options on a row of their own: beside the time and the buttons they would be cut
    // off at the window's smallest width.
    auto* options = new QHBoxLayout;
    auto* pollard =
        named(new QCheckBox(QStringLiteral("Extensive Pollard-Rho testing")), "chkPollard", 0, h);
    pollard->setChecked(true);
    options->addWidget(pollard);
    options->addSpacing(16);
    auto* ecm = named(new QCheckBox(QStringLiteral("Use ECM before the sieve")), "chkUseEcm", 0, h);
    // The default is set before the connection, so building the page does not run chkUseEcmClick.
    // FormShow later puts the stored setting in with the signals blocked.
    ecm->setChecked(true);
    connect(ecm, &QCheckBox::toggled, this, &ThlLNC::chkUseEcmClick);
    options->addWidget(ecm);
    options->addStretch(1);
    layout->addLayout(options);
    auto* row = new QHBoxLayout;
    row->addWidget(boxLabel(QStringLiteral("Time:")));
    auto* time = named(new QLabel, "stfactTime", 0, h);
    time->setFrameShape(QFrame::Panel);
    time->setFrameShadow(QFrame::Sunken);
    time->setMinimumWidth(110);
    row->addWidget(time);
    row->addStretch(1);
    // Tag 2 makes btContinuedStopClick set the Stop, Abort and Suspend flags together, whereas
    // Abort with tag 1 leaves Suspend unset. That flag is the only difference between the two
    // clicks.
    auto* suspend = button("btPauseFactorization", QStringLiteral("Suspend"), 2, h);
    auto* abort = button("btAbortFactorization", QStringLiteral("Abort"), 1, h);
    for (QPushButton* b : {suspend, abort}) {
        // There is nothing to stop yet. btCalcClick enables Abort for the length of a run and
        // disables it afterwards; Suspend is not among the buttons it switches.
        b->setEnabled(false);
        connect(b, &QPushButton::clicked, this, &ThlLNC::btContinuedStopClick);
        row->addWidget(b);
    }
    layout->addLayout(row);
    return page;
}

QWidget* ThlLNC::buildPrimalityPage() {
    const int h = HelpPrimality;
    auto* page = named(new QWidget, "tabPrimality", 0, h);
    auto* layout = pageLayout(page);
    numberBox(layout, "rchPrimeNum", QStringLiteral("Number to test:"), 4, false, h);
    auto* group = named(new QGroupBox(QStringLiteral("Select Method")), "grpMethod", 0, h);
    auto* groupLayout = new QHBoxLayout(group);
    auto* bpsw =
        named(new QRadioButton(QStringLiteral("Baillie-PSW Method (Best)")), "rbBPSW", 0, h);
    auto* mr = named(new QRadioButton(QStringLiteral("Miller-Rabin Method")), "rbMR", 0, h);
    // Radio buttons with the same parent exclude each other, so checking this one is enough to
    // settle both.
    bpsw->setChecked(true);
    groupLayout->addWidget(bpsw);
    groupLayout->addWidget(mr);
    groupLayout->addStretch(1);
    groupLayout->addWidget(new QLabel(QStringLiteral("Number of bases:")));
    auto* rabin = spinBox("spnRabin", 1, INT_MAX, 3, 6, h);
    // Matches the Baillie-PSW choice made above. That choice was set before its signal was
    // connected, so rbPrimalityTestClick has not run to do this.
    rabin->setEnabled(false);
    groupLayout->addWidget(rabin);
    // One connection covers both methods: changing from either to the other always toggles this
    // button, and the handler reads its state to enable or disable the number of bases.
    connect(bpsw, &QRadioButton::toggled, this, &ThlLNC::rbPrimalityTestClick);
    layout->addWidget(group);
    // The proof beside the methods: it follows whichever of them finds the value prime.
    auto* proofRow = new QHBoxLayout;
    auto* prove = named(new QCheckBox(QStringLiteral("Prove primality (certificate)")),
                        "chkProvePrimality", 0, h);
    connect(prove, &QCheckBox::toggled, this, &ThlLNC::chkProvePrimalityClick);
    proofRow->addWidget(prove);
    proofRow->addSpacing(12);
    // The stretch lets this label take the spare width, so the buttons stay at the right and only
    // the label gives way when Abort appears.
    proofRow->addWidget(named(new QLabel, "lblProofStatus", 0, h), 1);
    auto* abort = button("btAbortPrimality", QStringLiteral("Abort"), 1, h);
    // Hiding it moves no box: the Save button in the same row keeps the row's height. On the Next
    // Probable Prime page the button is alone in its row and has to keep its room.
    abort->setVisible(false);
    connect(abort, &QPushButton::clicked, this, &ThlLNC::btContinuedStopClick);
    proofRow->addWidget(abort);
    auto* save = button("btSaveCertificate", QStringLiteral("Save certificate\u2026"), 0, h);
    // There is no certificate to save before a first proof.
    save->setEnabled(false);
    connect(save, &QPushButton::clicked, this, &ThlLNC::btSaveCertificateClick);
    proofRow->addWidget(save);
    layout->addLayout(proofRow);
    numberBox(layout, "rchPrimeResults", QStringLiteral("Results:"), 0, true, h, 2);
    return page;
}

QWidget* ThlLNC::buildNextPrimePage() {
    auto* page = named(new QWidget, "tabNextPrime", 0, 0);
    auto* layout = pageLayout(page);
    numberBox(layout, "rchNextPrime", QStringLiteral("Number:"), 4, false, HelpFactoring);
    layout->addWidget(named(new QCheckBox(QStringLiteral(
                                "Generate a Probable Safe Prime (i.e., (p-1)/2 is a Sophie Germain "
                                "prime)")),
                            "chkSafePrime"));
    numberBox(layout, "rchNextPrimeResult", QStringLiteral("Next Probable Prime:"), 0, true,
              HelpBasic, 2);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // Tag 0 sets StopRequested alone, which is the flag the safe-prime search listens to.
    auto* abort = button("btAbortNextPrime", QStringLiteral("Abort"), 0, HelpFactoring);
    // Hidden, it keeps its room: the boxes above must not move when it shows.
    QSizePolicy keepRoom = abort->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    abort->setSizePolicy(keepRoom);
    abort->setVisible(false);
    connect(abort, &QPushButton::clicked, this, &ThlLNC::btContinuedStopClick);
    row->addWidget(abort);
    layout->addLayout(row);
    return page;
}

QWidget* ThlLNC::buildContinuedFractionsPage() {
    const int h = HelpContinuedFractions;
    auto* page = named(new QWidget, "tabContinuedFractions", 0, h);
    auto* layout = pageLayout(page);

    // (P + sqrt(D)) / Q drawn with the three entries in place of P, D and Q.
    auto* expression = named(new QFrame, "imgExpression", 0, h);
    auto* grid = new QGridLayout(expression);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(1);
    // Makes one operand of the expression. These entries have no label of their own, so the
    // caption is the bare letter, and explainMessage quotes it when the entry holds a malformed
    // number.
    auto entry = [&](const char* name, int tag, const char* text, const char* caption) {
        auto* e = named(new QLineEdit(QString::fromLatin1(text)), name, tag, h);
        // At least the 20 digits of the smallest window; wider with the window.
        e->setMinimumWidth(150);
        e->setProperty("OperandCaption", QString::fromLatin1(caption));
        e->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        e->installEventFilter(this);
        return e;
    };
    auto* open = new QLabel(QStringLiteral("("));
    auto* plus = new QLabel(QStringLiteral("+"));
    auto* root = new QLabel(QStringLiteral("\u221A"));
    auto* close = new QLabel(QStringLiteral(")"));
    for (QLabel* l : {open, plus, root, close})
        l->setProperty("ExpressionSign", true);
    grid->addWidget(open, 0, 0);
    // The starting values 0, 0 and 1 give (0 + sqrt(0)) / 1 and are also what an emptied entry
    // stands for, which is why explainMessage skips empty entries. The page has no writable number
    // box, so the cursor goes to this entry, the first one added.
    grid->addWidget(entry("edCNum", 6, "0", "P"), 0, 1);
    grid->addWidget(plus, 0, 2);
    grid->addWidget(root, 0, 3);
    grid->addWidget(entry("edCSquare", 7, "0", "D"), 0, 4);
    grid->addWidget(close, 0, 5);
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("fractionBar"));
    bar->setFixedHeight(2);
    // The bar is the middle row and spans all six columns, from the opening parenthesis to the
    // closing one. Q stands below it across columns 1 to 4, which hold P, the plus, the root sign
    // and D.
    grid->addWidget(bar, 1, 0, 1, 6);
    grid->addWidget(entry("edCDen", 1, "1", "Q"), 2, 1, 1, 4);
    // Only the columns of P and D stretch, and equally, so a wider window widens the entries and
    // leaves the signs close to them.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 1);
    auto* exprRow = new QHBoxLayout;
    exprRow->addWidget(boxLabel(QStringLiteral("x =")));
    exprRow->addWidget(expression, 1);
    layout->addLayout(exprRow);

    numberBox(layout, "rchCont", QStringLiteral("Results:"), 0, true, h, 3);

    auto* options = new QHBoxLayout;
    options->addWidget(
        named(new QCheckBox(QStringLiteral("Show Last Convergent Fraction*")), "chkND", 0, h));
    options->addStretch(1);
    options->addWidget(boxLabel(QStringLiteral("Max. # of convergents*:")));
    options->addWidget(spinBox("spConvergents", 1, 300000000, 1000000, 4, h));
    layout->addLayout(options);
    auto* footnote = named(new QLabel(QStringLiteral(
                               "* The expansion ends at the end of the period or after this many "
                               "convergents; the fraction is that of the last term shown.")),
                           "lblConvergentsNote", 0, h);
    footnote->setWordWrap(true);
    footnote->setProperty("Footnote", true);
    layout->addWidget(footnote);

    auto* counts = new QHBoxLayout;
    counts->addWidget(boxLabel(QStringLiteral("Count of convergents:")));
    auto* count = readOnlyEntry("edConvergentCount", h);
    count->setFixedWidth(90);
    counts->addWidget(count);
    counts->addWidget(boxLabel(QStringLiteral("Period:")));
    auto* period = readOnlyEntry("edPeriodCount", h);
    period->setFixedWidth(90);
    counts->addWidget(period);
    counts->addStretch(1);
    auto* save = button("btSaveCF", QStringLiteral("Save"), 0, h);
    save->setEnabled(false); // nothing to save before the first expansion
    auto* stop = button("btContinuedStop", QStringLiteral("Stop"), 0, h);
    // btCalcClick enables Stop while an action runs. The same switch enables Save when the run
    // ends, whichever page it was on, so btCalcClick calls updateSaveButton afterwards to set Save
    // by whether there is an expansion.
    stop->setEnabled(false);
    connect(stop, &QPushButton::clicked, this, &ThlLNC::btContinuedStopClick);
    connect(save, &QPushButton::clicked, this, &ThlLNC::btSaveCFClick);
    counts->addWidget(save);
    counts->addWidget(stop);
    layout->addLayout(counts);
    return page;
}

QWidget* ThlLNC::buildConfigurePage() {
    auto* tab = named(new QWidget, "tabConfigure");
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    auto* precisionRow = new QHBoxLayout;
    precisionRow->addWidget(boxLabel(QStringLiteral("Floating Point Precision:")));
    // A spin box counts in int, so both constants must fit into one. The default is only the value
    // at construction; pgMainChange has the stored settings read into the page each time it is
    // opened.
    auto* precision = spinBox("spnOptPrec", 1, static_cast<int>(qz::MaxFloatPrecision),
                              static_cast<int>(qz::DefaultFloatPrecision), 6, 0);
    // A filter on the spin box does not see events sent to the line edit inside it, so that child
    // needs the filter as well.
    if (QLineEdit* edit = precision->findChild<QLineEdit*>()) edit->installEventFilter(this);
    precisionRow->addWidget(precision);
    // The limit the box enforces is the one it shows (the engine's, as on the command line).
    auto* maximum = named(new QLabel(QStringLiteral("(Maximum %1)").arg(qz::MaxFloatPrecision)),
                          "lblMaxPrecision");
    maximum->setToolTip(QStringLiteral("Your system may not support the maximum value!"));
    precisionRow->addWidget(maximum);
    precisionRow->addStretch(1);
    layout->addLayout(precisionRow);

    auto* grouping = named(new QCheckBox(QStringLiteral("Digit Grouping:")), "chkDigitGrouping");
    grouping->setLayoutDirection(Qt::RightToLeft); // the text stands left of the box
    connect(grouping, &QCheckBox::toggled, this, &ThlLNC::chkDigitGroupingClick);
    auto* groupingRow = new QHBoxLayout;
    groupingRow->addWidget(grouping);
    groupingRow->addStretch(1);
    layout->addLayout(groupingRow);
    layout->addStretch(1);

    auto* about = named(new QFrame, "pnlAbout");
    about->setFrameShape(QFrame::StyledPanel);
    auto* aboutLayout = new QHBoxLayout(about);
    aboutLayout->setContentsMargins(14, 14, 14, 14);
    aboutLayout->setSpacing(16);
    auto* picture = named(new QLabel, "imgAbout");
    picture->setPixmap(AboutPicture());
    picture->setAlignment(Qt::AlignTop);
    aboutLayout->addWidget(picture);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(named(new QLabel(QStringLiteral("QUANZO+ Calculator")), "lblProduct"));
    // pgMainChange writes this text again whenever the page is opened, and FormCreate has the
    // number in the window title. A new version number has to go into all three places.
    texts->addWidget(named(new QLabel(QStringLiteral("Version: 2.5")), "lblVersion"));
    auto* maker = named(new QLabel, "lblMaker");
    maker->setText(
        QStringLiteral(
            "<a style=\"color:#7fc4ff\" href=\"help:10\">Harlune &mdash; Quanzo+ for %1</a>")
            .arg(PlatformName()));
    maker->setTextFormat(Qt::RichText);
    // The label does not open links by itself, so a click arrives here as a signal. The lambda
    // ignores the link's address: the 10 in it and HelpWindowTopic merely agree.
    connect(maker, &QLabel::linkActivated, this, [this] {
        // TODO: point this at the maker's web site once it has one; until then the
        // window's own help topic tells who made it.
        showHelp(HelpWindowTopic);
    });
    texts->addWidget(maker);
    auto* gmp = named(new QLabel, "lblGMP");
    // gmp_version is a string inside the GMP library itself, so the line shows the version the
    // program is running with, which for a shared library can differ from the headers it was built
    // against.
    gmp->setText(QStringLiteral("<a style=\"color:#7fc4ff\" "
                                "href=\"https://gmplib.org/\">Arithmetic by the GNU MP Library "
                                "%1 (LGPL 3.0 / GPL 2)</a>")
                     .arg(QString::fromLatin1(gmp_version)));
    gmp->setTextFormat(Qt::RichText);
    // Qt opens this link in the system's browser, so no linkActivated handler is needed, unlike
    // for the label above.
    gmp->setOpenExternalLinks(true);
    gmp->setWordWrap(true);
    texts->addWidget(gmp);
    texts->addStretch(1);
    aboutLayout->addLayout(texts, 1);
    layout->addWidget(about);
    return tab;
}
