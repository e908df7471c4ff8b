// The primality proof on the Primality Testing tab: its check box kept with the settings, a
// proof after a prime verdict with Save certificate..., and Abort during a long proof.
#include "CalcState.h"
#include "GuiFixture.h"
#include "PrimalityProof.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

#include <string>

namespace qz::test {
namespace {

// Drives the primality tab through its widgets and judges the outcome by the texts, button states
// and files left behind. An unopenable file reads as an empty string, so a missing one shows up as
// a failed expectation. The second test depends on its order: prove a 51-digit prime, save its
// certificate, check the saved file with a separate prover, then abort a longer proof in the same
// window.
QString fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

TEST_F(WindowTest, TheProofCheckBoxIsKeptWithTheSettings) {
    showPage("tabPrimality");
    auto* prove = get<QCheckBox>("chkProvePrimality");
    EXPECT_EQ(prove->text(), "Prove primality (certificate)");
    EXPECT_FALSE(prove->isChecked());
    click("chkProvePrimality");
    EXPECT_TRUE(fileText(home.settingsFile()).contains("Prove Primality=1"));
    // The box is looked up afresh after the window opens again, so the check sees the state
    // restored from the settings, not the widget just clicked.
    openWindow();
    EXPECT_TRUE(get<QCheckBox>("chkProvePrimality")->isChecked());
    click("chkProvePrimality");
    EXPECT_TRUE(fileText(home.settingsFile()).contains("Prove Primality=0"));
    openWindow();
    EXPECT_FALSE(get<QCheckBox>("chkProvePrimality")->isChecked());
}

TEST_F(WindowTest, AProvenPrimeCanBeSavedAndALongProofAborted) {
    showPage("tabPrimality");
    get<QCheckBox>("chkProvePrimality")->setChecked(true);
    const QString p50 = "1" + QString(47, '0') + "151";
    type("rchPrimeNum", p50);
    {
        ModalWatcher watcher;
        click("btCalc");
        EXPECT_TRUE(watcher.texts.isEmpty()) << watcher.texts.join('|').toStdString();
    }
    EXPECT_TRUE(text("rchPrimeResults").contains("Value is a Proven Prime"))
        << text("rchPrimeResults").toStdString();
    // An ASSERT, as the rest of the test needs this button to bring up the save dialog.
    ASSERT_TRUE(get<QPushButton>("btSaveCertificate")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btAbortPrimality")->isVisible());

    // Save certificate... through the save dialog, typed as a user would.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const QString target = home.path() + "/p50.txt";
    {
        // A QPointer turns null once its dialog is destroyed, so a later dialog at the same
        // address is not taken for the answered one.
        QPointer<QFileDialog> answered;
        DuringRun answer([&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible() || dialog == answered) return;
            answered = dialog;
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
            // QFileDialog makes accept() protected; through QDialog it is public, and being
            // virtual it still runs the file dialog's own version.
            static_cast<QDialog*>(dialog)->accept();
        });
        click("btSaveCertificate");
    }
    PrimalityProver checker;
    const PrimalityProver::Check c =
        checker.CheckCertificate(fileText(target).toStdString(), StopFlags{});
    EXPECT_TRUE(c.Valid) << c.Reason;
    EXPECT_EQ(c.Number, p50.toStdString());

    // A 300-digit prime: Abort as soon as the proof shows a step under way.
    type("rchPrimeNum", "1" + QString(296, '0') + "669");
    bool sawAbort = false;
    {
        DuringRun abort([&] {
            auto* b = get<QPushButton>("btAbortPrimality");
            // Waiting for "step" in the label makes the click land inside a running proof;
            // sawAbort limits it to one click.
            if (!sawAbort && b->isVisible() && b->isEnabled() &&
                get<QLabel>("lblProofStatus")->text().contains("step")) {
                sawAbort = true;
                b->click();
            }
        });
        click("btCalc");
    }
    EXPECT_TRUE(sawAbort);
    EXPECT_TRUE(text("rchPrimeResults")
                    .endsWith("PROOF FAILED: aborted; the value is only a probable prime"))
        << text("rchPrimeResults").toStdString();
    // The first proof had enabled this button, so the aborted one must have disabled it again.
    EXPECT_FALSE(get<QPushButton>("btSaveCertificate")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("btAbortPrimality")->isVisible());
    EXPECT_TRUE(get<QLabel>("lblProofStatus")->text().isEmpty());
}

} // namespace
} // namespace qz::test
