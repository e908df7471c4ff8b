// The Advanced sub-pages in the window: Primality Testing, Next Probable Prime and Continued
// Fractions reach their actions with their own controls, the stop buttons reach a running
// search, and Save copies the expansion through the save dialog.
#include "GuiFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

namespace qz::test {
namespace {

// Answers the save dialog with `file` (accepted) or cancels it when `file` is empty. The
// dialog is Qt's own, so a test can reach it, and it may not stay up.
class SaveDialogAnswer {
public:
    explicit SaveDialogAnswer(QString file)
        : run_([this, file] {
              auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
              if (!dialog || !dialog->isVisible()) return;
              title = dialog->windowTitle();
              overwritePrompt = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
              // Typed as a user would: selectFile() takes a path into a folder that does not
              // exist yet for one relative to the dialog's folder.
              auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
              if (file.isEmpty() || !name || dialog == answered_) {
                  dialog->reject(); // also a dialog that refused the name: it may not stay up
                  return;
              }
              name->setText(file);
              answered_ = dialog;
              ++shown;
              static_cast<QDialog*>(dialog)->accept(); // as the Save button does
          }) {
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }
    QString title;
    bool overwritePrompt = true;
    int shown = 0; // times the dialog took the file name

private:
    QPointer<QFileDialog> answered_;
    DuringRun run_;
};

QString fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll())
                                       : QStringLiteral("<none>");
}

struct PrimalityCase {
    bool millerRabin;
    int rounds;
    int base;
    const char* number;
    const char* expected;
};

TEST_F(WindowTest, PrimalityTabTestsWithTheChosenMethodRoundsAndBase) {
    showPage("tabPrimality");
    auto* rabin = get<QSpinBox>("spnRabin");
    EXPECT_FALSE(rabin->isEnabled());
    click("rbMR");
    EXPECT_TRUE(rabin->isEnabled());
    click("rbBPSW");
    EXPECT_FALSE(rabin->isEnabled());

    const char* mersenne89 = "618970019642690137449562111";
    const PrimalityCase cases[] = {
        {false, 3, 10, "97", "***Baillie-PSW Primality Test***\n\nValue is Prime"},
        {false, 3, 10, "91", "***Baillie-PSW Primality Test***\n\nValue is Composite"},
        {true, 3, 10, "97", "***Trial Divisions Method***\n\nValue is Prime"},
        {true, 3, 10, mersenne89,
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 98.4375%"},
        // The rounds come from spnRabin and the base from the Base box.
        {true, 1, 10, mersenne89,
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 75%"},
        {true, 3, 16, "1ffffffffffffffffffffff",
         "***Miller-Rabin Test***\n\nValue is a Probable Prime\nProbability > 62.7%"},
    };
    for (const PrimalityCase& c : cases) {
        SCOPED_TRACE(c.number);
        click(c.millerRabin ? "rbMR" : "rbBPSW");
        rabin->setValue(c.rounds);
        get<QSpinBox>("spBase")->setValue(c.base);
        type("rchPrimeNum", c.number);
        type("rchPrimeResults", "stale");
        ModalWatcher watcher;
        click("btCalc");
        EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
        EXPECT_EQ(text("rchPrimeResults"), c.expected);
        EXPECT_EQ(status(), "Ready...");
    }

    // A refused operand leaves the result empty.
    type("rchPrimeNum", "12x");
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(watcher.texts.size(), 1);
    EXPECT_TRUE(text("rchPrimeResults").isEmpty());
}

TEST_F(WindowTest, NextPrimeTabFindsPlainAndSafePrimes) {
    showPage("tabNextPrime");
    struct Case {
        bool safe;
        const char* number;
        const char* expected;
    };
    for (const Case& c : {Case{false, "11", "13"}, Case{false, "-5", "2"}, Case{true, "11", "23"},
                          Case{true, "0", "5"}}) {
        SCOPED_TRACE(c.number);
        get<QCheckBox>("chkSafePrime")->setChecked(c.safe);
        type("rchNextPrime", c.number);
        type("rchNextPrimeResult", "stale");
        ModalWatcher watcher;
        click("btCalc");
        EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
        EXPECT_EQ(text("rchNextPrimeResult"), c.expected);
        EXPECT_FALSE(get<QPushButton>("btAbortNextPrime")->isVisible());
        EXPECT_EQ(status(), "Ready...");
    }
}

TEST_F(WindowTest, AbortShowsOnlyDuringTheSafePrimeSearchAndEndsIt) {
    showPage("tabNextPrime");
    auto* abort = get<QPushButton>("btAbortNextPrime");
    EXPECT_FALSE(abort->isVisible());
    get<QCheckBox>("chkSafePrime")->setChecked(true);
    // A safe prime above 10^300 takes far longer than any test may run.
    type("rchNextPrime", "1" + QString(300, '0'));
    bool seenVisible = false;
    DuringRun pressAbort([&] {
        if (!abort->isVisible() || seenVisible) return;
        seenVisible = true;
        abort->click();
    });
    click("btCalc");
    EXPECT_TRUE(seenVisible);
    EXPECT_EQ(text("rchNextPrimeResult"), "Operation aborted");
    EXPECT_FALSE(abort->isVisible());
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
    EXPECT_EQ(status(), "Ready...");

    // The plain search hides it again once done.
    get<QCheckBox>("chkSafePrime")->setChecked(false);
    type("rchNextPrime", "10");
    click("btCalc");
    EXPECT_FALSE(abort->isVisible());
    EXPECT_EQ(text("rchNextPrimeResult"), "11");
}

TEST_F(WindowTest, ExitDuringASafePrimeSearchEndsTheSearch) {
    showPage("tabNextPrime");
    get<QCheckBox>("chkSafePrime")->setChecked(true);
    type("rchNextPrime", "1" + QString(300, '0'));
    bool exited = false;
    DuringRun pressExit([&] {
        if (exited || !get<QPushButton>("btAbortNextPrime")->isVisible()) return;
        exited = true;
        click("SpeedButton1");
    });
    click("btCalc");
    EXPECT_TRUE(exited);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(text("rchNextPrimeResult"), "Operation aborted");
}

TEST_F(WindowTest, BaseBoxChangedDuringASafePrimeSearchDoesNotReachIt) {
    showPage("tabNextPrime");
    get<QCheckBox>("chkSafePrime")->setChecked(true);
    window->state().setDigitGrouping(true);        // the grouping follows the base of the run too
    type("rchNextPrime", "1" + QString(150, '0')); // a search of a few tenths of a second
    ModalWatcher none;
    click("btCalc");
    const QString expected = text("rchNextPrimeResult");
    ASSERT_TRUE(expected.contains(',')) << expected.toStdString();

    auto* abort = get<QPushButton>("btAbortNextPrime");
    auto* spBase = get<QSpinBox>("spBase");
    bool changed = false;
    DuringRun changeBase([&] {
        if (changed || !abort->isVisible()) return;
        changed = true;
        spBase->setValue(16);
    });
    click("btCalc");
    ASSERT_TRUE(changed) << "the search ended before the Base box could be changed";
    EXPECT_EQ(window->state().NumberBase(), 16);
    EXPECT_EQ(text("rchNextPrimeResult"), expected);
    EXPECT_TRUE(none.texts.isEmpty()) << none.texts.join('|').toStdString();
}

TEST_F(WindowTest, ContinuedFractionShowsTheExpansionAndCountsAndSaves) {
    showPage("tabContinuedFractions");
    const QString folder = home.path("saved/new folder");
    const QString target = folder + "/sqrt7.txt";

    // Before any expansion there is nothing to save.
    EXPECT_FALSE(get<QPushButton>("btSaveCF")->isEnabled());

    get<QLineEdit>("edCNum")->setText("");
    get<QLineEdit>("edCSquare")->setText("7");
    get<QLineEdit>("edCDen")->setText("");
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
    EXPECT_EQ(text("rchCont"), "2+ [//1, 1, 1, 4//]");
    EXPECT_EQ(get<QLineEdit>("edConvergentCount")->text(), "5");
    EXPECT_EQ(get<QLineEdit>("edPeriodCount")->text(), "4");
    EXPECT_EQ(get<QLineEdit>("edCNum")->text(), "0"); // empty boxes get their defaults
    EXPECT_EQ(get<QLineEdit>("edCDen")->text(), "1");
    EXPECT_TRUE(get<QPushButton>("btSaveCF")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btContinuedStop")->isEnabled());

    // Save creates the missing folders, then overwrites without asking.
    {
        SaveDialogAnswer answer(target);
        click("btSaveCF");
        EXPECT_EQ(fileText(target), "2+ [//1, 1, 1, 4//]");
    }
    get<QCheckBox>("chkND")->setChecked(true);
    get<QLineEdit>("edCSquare")->setText("2");
    click("btCalc");
    EXPECT_EQ(text("rchCont"), "1+ [//2//]\n\nNUMERATOR: 3\nDENOMINATOR: 2");
    {
        SaveDialogAnswer answer(target);
        click("btSaveCF");
        EXPECT_EQ(fileText(target), "1+ [//2//]\r\n\r\nNUMERATOR: 3\r\nDENOMINATOR: 2");
    }
    // Cancel leaves the saved file alone.
    get<QCheckBox>("chkND")->setChecked(false);
    click("btCalc");
    {
        SaveDialogAnswer answer(QString{});
        click("btSaveCF");
        EXPECT_EQ(answer.title, "Save Continued Fraction");
        EXPECT_EQ(fileText(target), "1+ [//2//]\r\n\r\nNUMERATOR: 3\r\nDENOMINATOR: 2");
    }
    EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();

    // A copy that cannot be made (no folder can be made under /proc) is said.
    {
        SaveDialogAnswer answer("/proc/quanzop-no-such-folder/cf.txt");
        click("btSaveCF");
        EXPECT_EQ(answer.shown, 1);
        EXPECT_EQ(watcher.texts.size(), 1) << watcher.texts.join('|').toStdString();
        EXPECT_TRUE(watcher.texts.value(0).startsWith("Could not save the expansion to "));
    }
}

TEST_F(WindowTest, ContinuedFractionStopEndsALongRunAndIsLiveOnlyDuringIt) {
    showPage("tabContinuedFractions");
    // Its period is far longer than the limit, which is seconds of terms on a fast machine: Stop
    // comes with the first count shown, long before the end.
    get<QLineEdit>("edCSquare")->setText("3141592653589793239");
    get<QSpinBox>("spConvergents")->setValue(100000000);
    bool stopEnabled = false, saveEnabled = true, pressed = false;
    auto* stop = get<QPushButton>("btContinuedStop");
    auto* count = get<QLineEdit>("edConvergentCount");
    count->setText("stale");
    DuringRun pressStop([&] {
        if (pressed || !stop->isEnabled()) return;
        stopEnabled = true;
        saveEnabled = get<QPushButton>("btSaveCF")->isEnabled();
        // The expansion clears StopRequested when it starts: press once it is under way,
        // which the running count shows.
        if (count->text().isEmpty() || count->text() == "stale") return;
        pressed = true;
        stop->click();
    });
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_TRUE(stopEnabled);
    EXPECT_FALSE(saveEnabled);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(text("rchCont").endsWith(", ...//]") ||
                text("rchCont").contains("use Save to keep it"));
    // Cut short: the period is not reached, or is at least the terms written.
    const QString period = get<QLineEdit>("edPeriodCount")->text();
    EXPECT_TRUE(period == "not reached" || period.startsWith(QChar(0x2265)))
        << period.toStdString();
    EXPECT_LT(count->text().toLongLong(), 100000000);
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_TRUE(get<QPushButton>("btSaveCF")->isEnabled());
    EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
}

TEST_F(WindowTest, ContinuedFractionRefusesNegativeSquares) {
    showPage("tabContinuedFractions");
    get<QLineEdit>("edCSquare")->setText("-1");
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(watcher.texts, QStringList{"It is not a real number"});
    EXPECT_EQ(status(), "Ready...");
}

} // namespace
} // namespace qz::test
