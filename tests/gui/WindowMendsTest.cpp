// The window as a new user finds it: long work leaves the window's own event loop running and
// stops at Abort, huge results are filled in without losing a digit, integer-only pages refuse
// floating text with a reason, 0 and 1 are neither prime nor composite, the Box indicator follows
// the cursor across page changes, the precision box shows the limit it enforces, Suspend works
// in a long rho, and Continued Fractions saves only what there is.
#include "CalcState.h"
#include "GuiFixture.h"
#include "IniFile.h"
#include "NumberText.h"
#include "PrimalityTest.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QTextBlock>

#include <gmp.h>

#include <cstring>
#include <filesystem>

namespace qz::test {
namespace {

std::string factorialText(unsigned long n) {
    mpz_t f;
    mpz_init(f);
    mpz_fac_ui(f, n);
    std::string s(mpz_sizeinbase(f, 10) + 1, '\0');
    mpz_get_str(s.data(), 10, f);
    s.resize(std::strlen(s.c_str()));
    mpz_clear(f);
    return s;
}

TEST_F(WindowTest, NextPrimeOfThousandsOfDigitsRunsOffTheWindowThreadAndAborts) {
    showPage("tabNextPrime");
    // Minutes of candidates; each test a fraction of a second.
    type("rchNextPrime", "1" + QString(2500, '0'));
    auto* abort = get<QPushButton>("btAbortNextPrime");
    int turnsWhileRunning = 0;
    bool pressed = false;
    DuringRun watch([&] {
        if (!abort->isVisible()) return;
        // Only the window's own loop gets here while the search runs.
        if (++turnsWhileRunning < 5 || pressed) return;
        pressed = true;
        abort->click();
    });
    ModalWatcher none;
    click("btCalc");
    EXPECT_TRUE(pressed);
    EXPECT_EQ(text("rchNextPrimeResult"), "Operation aborted");
    EXPECT_FALSE(abort->isVisible());
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
    EXPECT_EQ(status(), "Ready...");
    EXPECT_TRUE(none.texts.isEmpty()) << none.texts.join('|').toStdString();
}

// A factorial of over a million digits: computed off the window's thread and filled in over
// several turns; "Ready..." only once the box holds all of it and CALCULATE is back, and the
// number copied, saved to memory and read back is the whole number without the box's lines.
TEST_F(WindowTest, HugeResultIsFilledInStepsAndCopiedWhole) {
    showPage("tabFactorial");
    get<QSpinBox>("spFactorial")->setValue(300000);
    auto* result = box("rchFactorial");
    int turnsWhileRunning = 0;
    bool working = false, readyTooSoon = false;
    DuringRun watch([&] {
        if (get<QPushButton>("btCalc")->isEnabled()) return;
        ++turnsWhileRunning;
        // The last run's "Ready..." may show for a turn before the work says "Working...".
        working = working || status() == "Working...";
        readyTooSoon = readyTooSoon || (working && status() == "Ready...");
    });
    click("btCalc");
    EXPECT_GT(turnsWhileRunning, 0);
    EXPECT_FALSE(readyTooSoon);
    EXPECT_EQ(status(), "Ready...");
    const std::string expected = factorialText(300000);
    ASSERT_GT(expected.size(), 1000000u);
    EXPECT_FALSE(result->filling());
    EXPECT_GT(result->document()->blockCount(), 1); // laid out as lines of the box
    EXPECT_EQ(result->wholeText().toStdString(), expected);

    enter("rchFactorial");
    click("btCopy");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
    click("memSave1");
    EXPECT_EQ(window->MemoryRegister(1).toStdString(), expected);
}

TEST_F(WindowTest, GroupedResultLinesNeverStartWithASeparator) {
    showPage("tabFactorial");
    window->state().setDigitGrouping(true);
    get<QSpinBox>("spFactorial")->setValue(2000); // 5736 digits, many lines of the box
    click("btCalc");
    auto* result = box("rchFactorial");
    ASSERT_GT(result->document()->blockCount(), 1);
    for (QTextBlock b = result->document()->begin(); b.isValid(); b = b.next()) {
        ASSERT_FALSE(b.text().isEmpty());
        EXPECT_NE(b.text().front(), QChar(',')) << b.blockNumber();
    }
    EXPECT_EQ(result->wholeText().toStdString(), InsertDigitGrouping(factorialText(2000), 10));
}

TEST_F(WindowTest, IntegerPagesRefuseFloatingTextWithAReason) {
    const struct {
        const char* page;
        const char* input;
        const char* output;
    } pages[] = {{"tabFactoring", "rchNumber", "rchFactors"},
                 {"tabPrimality", "rchPrimeNum", "rchPrimeResults"},
                 {"tabNextPrime", "rchNextPrime", "rchNextPrimeResult"}};
    for (const auto& p : pages)
        for (const char* number : {"3.5", "7.0", "1@3"}) {
            SCOPED_TRACE(std::string(p.page) + " " + number);
            showPage(p.page);
            type(p.input, number);
            ModalWatcher watcher;
            click("btCalc");
            EXPECT_EQ(watcher.texts, QStringList{"An integer is required"});
            EXPECT_TRUE(text(p.output).isEmpty());
            EXPECT_EQ(status(), "Ready...");
        }
}

TEST_F(WindowTest, InvalidNumberNamesTheBoxAndWhy) {
    get<QSpinBox>("spBase")->setValue(2);
    showPage("tabDivision");
    type("rchDiv1", "101");
    type("rchDiv2", "102");
    ModalWatcher watcher;
    click("btCalc");
    EXPECT_EQ(watcher.texts,
              QStringList{"Invalid number in \"Divisor\": \"2\" is not a digit in base 2"});
    // The title is not cut to the short text's width.
    ASSERT_EQ(watcher.captions.size(), 1);
    EXPECT_EQ(watcher.captions[0], ApplicationTitle());
}

TEST_F(WindowTest, ZeroAndOneAreNeitherPrimeNorCompositeAndNegativesAreRefused) {
    showPage("tabPrimality");
    for (const char* method : {"rbBPSW", "rbMR"}) {
        click(method);
        const QString heading = QString::fromLatin1(method) == "rbBPSW"
                                    ? "***Baillie-PSW Primality Test***"
                                    : "***Miller-Rabin Test***";
        for (const char* n : {"0", "1"}) {
            SCOPED_TRACE(std::string(method) + " " + n);
            type("rchPrimeNum", n);
            ModalWatcher watcher;
            click("btCalc");
            EXPECT_TRUE(watcher.texts.isEmpty());
            EXPECT_EQ(text("rchPrimeResults"),
                      heading + "\n\nValue is neither prime nor composite");
        }
        for (const char* n : {"-4", "-7"}) {
            SCOPED_TRACE(std::string(method) + " " + n);
            type("rchPrimeNum", n);
            ModalWatcher watcher;
            click("btCalc");
            EXPECT_EQ(watcher.texts, QStringList{QString::fromLatin1(MsgNegativePrimality)});
            EXPECT_TRUE(text("rchPrimeResults").isEmpty());
        }
    }
}

// Baillie-PSW of a Mersenne prime of 44497 bits takes a good while: the test runs off the
// window's thread, whose event loop keeps turning while the box still waits for its verdict.
TEST_F(WindowTest, PrimalityTestOfALargeNumberRunsOffTheWindowThread) {
    showPage("tabPrimality");
    click("rbBPSW");
    mpz_t m;
    mpz_init(m);
    mpz_ui_pow_ui(m, 2, 44497);
    mpz_sub_ui(m, m, 1);
    std::string digits(mpz_sizeinbase(m, 10) + 1, '\0');
    mpz_get_str(digits.data(), 10, m);
    digits.resize(std::strlen(digits.c_str()));
    mpz_clear(m);
    type("rchPrimeNum", QString::fromStdString(digits));
    int turnsWhileWorking = 0;
    {
        DuringRun watch([&] {
            if (!get<QPushButton>("btCalc")->isEnabled() && text("rchPrimeResults").isEmpty())
                ++turnsWhileWorking;
        });
        ModalWatcher watcher(QMessageBox::Ok); // "Long calculation": go on
        click("btCalc");
    }
    EXPECT_GE(turnsWhileWorking, 10); // on the window's thread only its own few pumps would turn it
    EXPECT_EQ(text("rchPrimeResults"), "***Baillie-PSW Primality Test***\n\nValue is Prime");
}

// The indicator shows the Tag of the box the cursor is in, and the panel acts on that box, also
// right after a page change that left the cursor where it was or put it in the page's first box.
TEST_F(WindowTest, BoxIndicatorFollowsTheCursorAcrossPageChanges) {
    auto* pgMain = get<QTabWidget>("pgMain");
    auto expectSelected = [&](const char* name) {
        QWidget* w = get(name);
        EXPECT_EQ(window->SelectedControl(), w) << name;
        EXPECT_EQ(get<QLabel>("imgBox")->property("Picture").toInt(), w->property("Tag").toInt())
            << name;
    };
    showPage("tabRoot"); // a fresh start: the cursor goes to the Number box
    expectSelected("rchBaseNum");
    EXPECT_EQ(get<QLabel>("imgBox")->property("Picture").toInt(), 4); // an operand, not "="
    type("rchBaseNum", "1234");
    click("memSave1");
    EXPECT_EQ(window->MemoryRegister(1), "1234");

    pgMain->setCurrentIndex(3); // Configure: no box
    QApplication::processEvents();
    EXPECT_EQ(window->SelectedControl(), nullptr);
    pgMain->setCurrentIndex(0); // back on Basic Operations, on the Root page
    QApplication::processEvents();
    expectSelected("rchBaseNum");

    showPage("tabContinuedFractions");
    expectSelected("edCNum");
    showPage("tabAddition");
    expectSelected("rchSum1");
    pgMain->setCurrentIndex(2); // Advanced, still on Continued Fractions
    QApplication::processEvents();
    expectSelected("edCNum");
}

TEST_F(WindowTest, PrecisionBoxShowsTheLimitItEnforces) {
    get<QTabWidget>("pgMain")->setCurrentIndex(3);
    QApplication::processEvents();
    auto* precision = get<QSpinBox>("spnOptPrec");
    EXPECT_EQ(precision->maximum(), MaxFloatPrecision);
    EXPECT_EQ(get<QLabel>("lblMaxPrecision")->text(),
              QStringLiteral("(Maximum %1)").arg(MaxFloatPrecision));
    precision->setFocus();
    precision->findChild<QLineEdit*>()->setText(QString::number(MaxFloatPrecision + 1));
    get<QCheckBox>("chkDigitGrouping")->setFocus(); // leaving the box takes its value
    QApplication::processEvents();
    EXPECT_LE(window->state().FloatPrecision(), MaxFloatPrecision);
    EXPECT_LE(ReadFloatPrecision(), MaxFloatPrecision);
    precision->findChild<QLineEdit*>()->setText(QString::number(MaxFloatPrecision));
    precision->setFocus();
    get<QCheckBox>("chkDigitGrouping")->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(window->state().FloatPrecision(), MaxFloatPrecision);
    EXPECT_EQ(ReadFloatPrecision(), MaxFloatPrecision);
}

// With ECM off, checked rho runs for minutes on a 100-digit number: Suspend is offered and
// works there, and the resumed run goes on past rho (to the question before the sieve).
TEST_F(WindowTest, SuspendWorksDuringALongRho) {
    showPage("tabFactoring");
    sieveOnOneThread();
    get<QCheckBox>("chkUseEcm")->setChecked(false);
    get<QCheckBox>("chkPollard")->setChecked(true);
    type("rchNumber", "30000000000000000000000000000000000000000000000104300000000000000000"
                      "00000000000000000000000000008909");
    auto* suspend = get<QPushButton>("btPauseFactorization");
    bool pressed = false;
    {
        DuringRun watch([&] {
            if (pressed || !suspend->isEnabled()) return;
            if (!text("rchFactors").contains("***Trying Pollard-Rho for")) return;
            pressed = true;
            suspend->click();
        });
        ModalWatcher yes(QMessageBox::Yes); // "Long number", asked before rho
        click("btCalc");
        EXPECT_EQ(yes.captions, QStringList{"Long number"}) << yes.texts.join('|').toStdString();
    }
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(text("rchFactors").contains("\nFactors:\nSUSPENDED\n"))
        << text("rchFactors").toStdString();
    EXPECT_FALSE(suspend->isEnabled());

    ModalWatcher declined(QMessageBox::No); // "Long number": not now
    click("btCalc");
    EXPECT_FALSE(text("rchFactors").contains("Pollard-Rho")) << text("rchFactors").toStdString();
    ASSERT_EQ(declined.captions.size(), 1) << declined.texts.join('|').toStdString();
    EXPECT_EQ(declined.captions[0], "Long number");
}

TEST_F(WindowTest, ContinuedFractionSavesOnlyAnExpansionAndAddsTxt) {
    showPage("tabContinuedFractions");
    auto* save = get<QPushButton>("btSaveCF");
    EXPECT_FALSE(save->isEnabled()); // nothing to save yet
    get<QLineEdit>("edCSquare")->setText("7");
    click("btCalc");
    ASSERT_TRUE(save->isEnabled());

    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const QString bare = home.path("sqrt7");
    bool answered = false;
    DuringRun answer([&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || answered) return;
        answered = true;
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(bare);
        static_cast<QDialog*>(dialog)->accept();
    });
    click("btSaveCF");
    ASSERT_TRUE(answered);
    EXPECT_FALSE(QFile::exists(bare));
    QFile saved(bare + ".txt");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "2+ [//1, 1, 1, 4//]");
}

} // namespace
} // namespace qz::test
