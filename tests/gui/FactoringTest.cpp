// The Factoring tab in the window: CALCULATE factors the number with the tab's own controls,
// Abort reaches rho, Suspend is offered only while the sieve runs and a second CALCULATE
// resumes it, and the window stays live throughout.
#include "Background.h"
#include "GuiFixture.h"
#include "gmpUnit.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qz::test {
namespace {

const QRegularExpression TimeLabel(QStringLiteral("^\\d+d \\d+h \\d+m \\d+s $"));

// The seconds a time label shows ("0d 0h 2m 5s " is 125); -1 for anything else.
long labelSeconds(const QString& label) {
    const auto m =
        QRegularExpression(QStringLiteral("^(\\d+)d (\\d+)h (\\d+)m (\\d+)s $")).match(label);
    if (!m.hasMatch()) return -1;
    return ((m.captured(1).toLong() * 24 + m.captured(2).toLong()) * 60 + m.captured(3).toLong()) *
               60 +
           m.captured(4).toLong();
}

TEST_F(WindowTest, FactoringTabFactorsTheNumber) {
    showPage("tabFactoring");
    type("rchNumber", QStringLiteral("18446744073709551617"));
    QStringList seen;
    {
        DuringRun watch([&] { seen << text("rchFactors"); });
        click("btCalc");
    }
    EXPECT_TRUE(text("rchFactors")
                    .startsWith(QStringLiteral(
                        "Factorization of: 18446744073709551617 (20 digits, 65 bits, base: 10)\n\n"
                        "***Using Pollard-Rho***\n\n"))) // too small to sieve
        << text("rchFactors").toStdString();
    EXPECT_TRUE(text("rchFactors")
                    .endsWith(QStringLiteral("\nFactors:\n274177 x 67280421310721\n"
                                             "End of Factorization\n\n")))
        << text("rchFactors").toStdString();
    EXPECT_TRUE(TimeLabel.match(get<QLabel>("stfactTime")->text()).hasMatch())
        << get<QLabel>("stfactTime")->text().toStdString();
    EXPECT_FALSE(get<QPushButton>("btPauseFactorization")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btAbortFactorization")->isEnabled());
    EXPECT_TRUE(get<QPushButton>("btCalc")->isEnabled());
    EXPECT_EQ(status(), QStringLiteral("Ready..."));

    // A prime clears the time of the last run and shows none.
    type("rchNumber", QStringLiteral("97"));
    click("btCalc");
    EXPECT_EQ(text("rchFactors"), QStringLiteral("Factorization of: 97 (2 digits, 7 bits, base: "
                                                 "10)\n\n97 is prime.\nEnd of Factorization\n\n"));
    EXPECT_EQ(get<QLabel>("stfactTime")->text(), QString());

    // In base 16 the factors come back in base 16.
    get<QSpinBox>("spBase")->setValue(16);
    type("rchNumber", QStringLiteral("400"));
    click("btCalc");
    EXPECT_TRUE(text("rchFactors").contains(QStringLiteral("\nFactors:\n2^a\n")))
        << text("rchFactors").toStdString();
    EXPECT_EQ(window->state().NumberBase(), 16);
}

TEST_F(WindowTest, FactoringAbortStopsThePretest) {
    showPage("tabFactoring");
    // Primes of 40 and 45 digits: seconds of ECM before the sieve; Abort ends them at once.
    const QString n =
        QString::fromStdString(IntMul(IntNextPrime("1" + std::string(39, '0'), 10),
                                      IntNextPrime("3" + std::string(44, '0'), 10), 10));
    type("rchNumber", n);
    bool suspendOffered = false;
    DuringRun watch([&] {
        suspendOffered |= get<QPushButton>("btPauseFactorization")->isEnabled();
        if (text("rchFactors").contains(QStringLiteral("ECM B1=")))
            get<QPushButton>("btAbortFactorization")->click();
    });
    click("btCalc");
    EXPECT_TRUE(suspendOffered); // the curves' level can be saved
    EXPECT_TRUE(text("rchFactors")
                    .contains(QStringLiteral("\nFactors:\nINTERRUPTED\n") + n +
                              QStringLiteral(" (not factored)\nEnd")))
        << text("rchFactors").toStdString();
    EXPECT_FALSE(text("rchFactors").contains(QStringLiteral("SIQS"))); // Abort ended the run
    // How long the window went without answering: bench/gui measures it, the test reports it.
    RecordProperty("longest_gap_ms", static_cast<int>(watch.longestGap));
}

TEST_F(WindowTest, FactoringSuspendDuringTheSieveAndResume) {
    showPage("tabFactoring");
    sieveOnOneThread();
    get<QCheckBox>("chkPollard")->setChecked(false); // 3-second rho attempts, then the sieve
    // 33- and 34-digit primes: seconds of sieving on one thread, the first report at once.
    const QString p = QString::fromStdString(IntNextPrime("1" + std::string(32, '0'), 10));
    const QString q = QString::fromStdString(IntNextPrime("4" + std::string(33, '0'), 10));
    const QString pq = QString::fromStdString(IntMul(p.toStdString(), q.toStdString(), 10));
    // 9 x p x q: the factor 3 is found and saved with the sieve's state.
    type("rchNumber", QString::fromStdString(IntMul("9", pq.toStdString(), 10)));
    bool rhoShown = false;
    qint64 longestGap = 0;
    long shownWhileRunning = -1; // the largest live time
    {
        DuringRun watch([&] {
            const QString report = text("rchFactors");
            shownWhileRunning =
                std::max(shownWhileRunning, labelSeconds(get<QLabel>("stfactTime")->text()));
            rhoShown |= report.contains(QStringLiteral("***Using Pollard-Rho***"));
            if (SieveIsCollecting(report.toStdString()))
                get<QPushButton>("btPauseFactorization")->click(); // only acts while enabled
        });
        click("btCalc");
        longestGap = watch.longestGap;
    }
    EXPECT_TRUE(rhoShown);
    EXPECT_TRUE(text("rchFactors")
                    .contains(QStringLiteral("\nFactors:\nSUSPENDED\n3^2 x ") + pq +
                              QStringLiteral(" (not factored)\n")))
        << text("rchFactors").toStdString();
    EXPECT_FALSE(get<QPushButton>("btPauseFactorization")->isEnabled());
    RecordProperty("longest_gap_ms", static_cast<int>(longestGap));
    // The time counted while the run worked (3 seconds of rho come first), up to the end.
    const long atSuspend = labelSeconds(get<QLabel>("stfactTime")->text());
    EXPECT_GE(shownWhileRunning, 0); // a live time (unchecked rho is a short look now)
    EXPECT_GE(atSuspend, shownWhileRunning);

    // CALCULATE on the same number resumes the sieve: no rho, and every factor at the end; the
    // time goes on from where it stopped.
    bool resumingShown = false;
    long firstResumed = -1;
    {
        DuringRun watch([&] {
            resumingShown |=
                text("rchFactors").contains(QStringLiteral("***Using SIQS Method (Resuming)***"));
            if (firstResumed < 0) firstResumed = labelSeconds(get<QLabel>("stfactTime")->text());
        });
        click("btCalc");
    }
    EXPECT_TRUE(resumingShown);
    EXPECT_GE(firstResumed, atSuspend);
    EXPECT_TRUE(
        text("rchFactors").contains(QStringLiteral("\nFactors:\n3^2 x %1 x %2\nEnd").arg(p, q)))
        << text("rchFactors").toStdString();
    EXPECT_TRUE(TimeLabel.match(get<QLabel>("stfactTime")->text()).hasMatch());
}

// The "Long number" question comes before the pretest, and the time shown leaves out the while
// it waited for its answer.
TEST_F(WindowTest, FactoringTimeLeavesOutAnOpenQuestion) {
    showPage("tabFactoring");
    get<QCheckBox>("chkPollard")->setChecked(false);
    get<QCheckBox>("chkUseEcm")->setChecked(false);
    const QString n =
        QString::fromStdString(IntMul(IntNextPrime("1" + std::string(49, '0'), 10),
                                      IntNextPrime("2" + std::string(50, '0'), 10), 10));
    ASSERT_EQ(n.size(), 100);
    ModalWatcher watcher(QMessageBox::No);
    long atQuestion = -1;
    bool rhoBeforeQuestion = true;
    watcher.onModal = [&] {
        atQuestion = labelSeconds(get<QLabel>("stfactTime")->text());
        rhoBeforeQuestion = text("rchFactors").contains(QStringLiteral("Pollard"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // a person reading it
    };
    type("rchNumber", n);
    QElapsedTimer clock;
    clock.start();
    click("btCalc");
    const double wall = clock.elapsed() / 1000.0;
    ASSERT_EQ(watcher.captions, QStringList{QStringLiteral("Long number")});
    EXPECT_GE(atQuestion, 0);        // the label is live when the question comes...
    EXPECT_FALSE(rhoBeforeQuestion); // ...which is before the pretest
    const long atEnd = labelSeconds(get<QLabel>("stfactTime")->text());
    EXPECT_GE(atEnd, atQuestion);
    // The whole click less the 2.5 s of the question, in whole seconds, however fast the rest
    // went; counted in, the question would add two seconds at least.
    EXPECT_LE(atEnd, wall - 2.5 + 1) << wall;
    EXPECT_TRUE(text("rchFactors").contains(QStringLiteral("\nFactors:\nINTERRUPTED\n")));
}

// A heading longer than the box breaks at blanks, never inside a word.
TEST_F(WindowTest, FactoringHeadingWrapsAtBlanks) {
    showPage("tabFactoring");
    const QString prime = QString::fromStdString(IntNextPrime("1" + std::string(49, '0'), 10));
    type("rchNumber", prime);
    click("btCalc");
    TPasteRichEdit* results = box("rchFactors");
    const QTextBlock heading = results->document()->firstBlock();
    ASSERT_TRUE(heading.text().startsWith(QStringLiteral("Factorization of: ")));
    const QTextLayout* layout = heading.layout();
    ASSERT_GT(layout->lineCount(), 1) << "the heading fits: nothing to check";
    for (int i = 1; i < layout->lineCount(); ++i) {
        const int start = layout->lineAt(i).textStart();
        EXPECT_EQ(heading.text().at(start - 1), QChar(' '))
            << heading.text().left(start).toStdString() << " / "
            << heading.text().mid(start).toStdString();
    }
}

// Closing the window while the sieve runs suspends it, as the Suspend button does: a new window
// resumes it.
TEST_F(WindowTest, ClosingTheWindowSuspendsTheSieve) {
    showPage("tabFactoring");
    sieveOnOneThread();
    get<QCheckBox>("chkPollard")->setChecked(false);
    const std::string p = IntNextPrime("1" + std::string(32, '0'), 10);
    const std::string q = IntNextPrime("4" + std::string(33, '0'), 10);
    const QString number = QString::fromStdString(IntMul(p, q, 10));
    type("rchNumber", number);
    {
        DuringRun watch([&] {
            if (window->isVisible() && SieveIsCollecting(text("rchFactors").toStdString()))
                window->close();
        });
        click("btCalc");
    }
    EXPECT_TRUE(text("rchFactors").contains(QStringLiteral("\nFactors:\nSUSPENDED\n")))
        << text("rchFactors").toStdString();

    window.reset();
    openWindow();
    showPage("tabFactoring");
    type("rchNumber", number);
    bool resumingShown = false;
    {
        DuringRun watch([&] {
            resumingShown |=
                text("rchFactors").contains(QStringLiteral("***Using SIQS Method (Resuming)***"));
        });
        click("btCalc");
    }
    EXPECT_TRUE(resumingShown);
    EXPECT_TRUE(text("rchFactors")
                    .contains(QString::fromStdString("\nFactors:\n" + p + " x " + q + "\nEnd")))
        << text("rchFactors").toStdString();
}

} // namespace
} // namespace qz::test
