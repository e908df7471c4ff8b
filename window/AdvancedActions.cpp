// CALCULATE on the Advanced page: one entry per sub-page, each binding its action to the page's
// controls the way the Basic pages do in primeUnitMain.cpp: read the boxes, call the action with
// a copy of state_.settings() (so a Base box changed during a long run cannot reach the run) and
// with state_.flags() for the stop buttons, write the returned texts. An action that reports
// progress into a box sets host_.progressSink for its run; btCalcClick resets it.
#include "primeUnitMain.h"

#include "ContinuedFraction.h"
#include "FactorizeNumber.h"
#include "NextPrime.h"
#include "PasteRichEditUnit.h"
#include "PrimalityProof.h"
#include "PrimalityTest.h"
#include "PrimeCertificate.h"
#include "QtHost.h"
#include "SettingsStore.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <filesystem>
#include <optional>

namespace {

// The actions break lines with CR LF, as the files they write do; the boxes want one break.
QString boxLines(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return s;
}

} // namespace

// Factoring: rchNumber, chkPollard and chkUseEcm in; rchFactors and stfactTime (live) out;
// btPauseFactorization (Suspend) is the action's to enable and disable, btAbortFactorization is
// switched by btCalcClick. The run stays on this thread: the sieve's workers have threads of their
// own, and the action pumps the event loop (the sieve about ten times a second), so the window
// repaints and its Suspend and Abort buttons act while it runs.
void ThlLNC::runFactoring() {
    auto* factors = box("rchFactors");
    auto* time = control<QLabel>("stfactTime");
    auto* suspend = control<QPushButton>("btPauseFactorization");
    factors->clear();
    time->clear();

    qz::FactorInputs in;
    in.number = boxText("rchNumber");
    in.extensivePollard = control<QCheckBox>("chkPollard")->isChecked();
    in.useEcm = control<QCheckBox>("chkUseEcm")->isChecked();
    in.threads = qz::ReadSieveThreads();
    in.dataFolder = appDataFolder_;
    qz::FactorCallbacks callbacks;
    callbacks.showReport = [factors](const std::string& text) {
        // One repaint for the whole new text, with its last line in view.
        factors->setUpdatesEnabled(false);
        factors->setReportText(boxLines(text));
        factors->moveCursor(QTextCursor::End);
        factors->ensureCursorVisible();
        factors->setUpdatesEnabled(true);
    };
    callbacks.enableSuspend = [suspend](bool on) { suspend->setEnabled(on); };
    callbacks.showTime = [time](const std::string& text) {
        time->setText(QString::fromStdString(text));
    };

    const qz::CalcSettings s = state_.settings();
    const qz::FactorResult r = qz::FactorizeNumber(in, s, host_, state_.flags(), callbacks);
    time->setText(QString::fromStdString(r.timeText));
}

// Primality: with chkProvePrimality checked, a prime verdict is followed by the proof. It runs
// in a worker process while this thread pumps; lblProofStatus follows it, btAbortPrimality
// shows for its length, and a certificate it leaves enables btSaveCertificate.
void ThlLNC::runPrimality() {
    setBoxText("rchPrimeResults", {});
    certificate_.clear();
    auto* save = control<QPushButton>("btSaveCertificate");
    auto* abort = control<QPushButton>("btAbortPrimality");
    auto* proofStatus = control<QLabel>("lblProofStatus");
    save->setEnabled(false);
    proofStatus->clear();
    const qz::CalcSettings s = state_.settings();
    const auto method = control<QRadioButton>("rbBPSW")->isChecked()
                            ? qz::PrimalityMethod::BailliePSW
                            : qz::PrimalityMethod::MillerRabin;
    const int rounds = control<QSpinBox>("spnRabin")->value();
    qz::ProofRequest proof;
    proof.flags = &state_.flags();
    // The test and the proof run off the window's thread (a probable-prime test of tens of
    // thousands of digits takes seconds); the Abort button is the window's to show.
    proof.showAbortButton = [this, abort](bool show) {
        QMetaObject::invokeMethod(
            this,
            [abort, show] {
                abort->setVisible(show);
                abort->setEnabled(show);
            },
            Qt::BlockingQueuedConnection);
    };
    host_.progressSink = [proofStatus](const QString& text) { proofStatus->setText(text); };
    const bool prove = control<QCheckBox>("chkProvePrimality")->isChecked();
    const std::string number = boxText("rchPrimeNum");
    std::optional<std::string> r;
    RunOffThread(this, host_, [&](qz::Host& host) {
        r = qz::TestPrimality(number, method, rounds, s, host, prove ? &proof : nullptr);
    });
    proofStatus->clear();
    if (r) box("rchPrimeResults")->setReportText(boxLines(*r));
    certificate_ = proof.result.certificate;
    save->setEnabled(!certificate_.empty());
}

void ThlLNC::btSaveCertificateClick() {
    if (certificate_.empty()) return;
    QFileDialog dialog(this, QStringLiteral("Save Certificate"));
    dialog.setObjectName(QStringLiteral("dlgSaveCertificate"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setNameFilters(
        {QStringLiteral("Text files (*.txt *.TXT)"), QStringLiteral("All files (*)")});
    if (dialog.exec() != QDialog::Accepted) return;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return;
    std::string error;
    if (!qz::WriteCertificateFile(std::filesystem::path(files.first().toStdString()), certificate_,
                                  error))
        host_.showMessage(error);
}

void ThlLNC::runNextPrime() {
    setBoxText("rchNextPrimeResult", {});
    const qz::CalcSettings s = state_.settings();
    auto* abort = control<QPushButton>("btAbortNextPrime");
    const auto r = qz::FindNextPrime(
        boxText("rchNextPrime"), control<QCheckBox>("chkSafePrime")->isChecked(), s, host_,
        state_.flags(), [abort](bool show) { abort->setVisible(show); });
    if (r) showResult("rchNextPrimeResult", QString::fromStdString(r->text));
}

void ThlLNC::runContinuedFraction() {
    auto* count = control<QLineEdit>("edConvergentCount");
    auto* period = control<QLineEdit>("edPeriodCount");
    box("rchCont")->clear();
    count->clear();  // the count of the last run would pass for progress of this one
    period->clear(); // a period is only known at the end

    qz::CFInputs in;
    in.numerator = control<QLineEdit>("edCNum")->text().toStdString();
    in.square = control<QLineEdit>("edCSquare")->text().toStdString();
    in.denominator = control<QLineEdit>("edCDen")->text().toStdString();
    in.showFinal = control<QCheckBox>("chkND")->isChecked();
    in.maxTerms = control<QSpinBox>("spConvergents")->value();
    qz::CFProgress progress;
    progress.showCount = [count](const std::string& terms) {
        count->setText(QString::fromStdString(terms));
    };

    const qz::CalcSettings s = state_.settings();
    const qz::CFResult r =
        qz::ExpandContinuedFraction(in, s, host_, state_.flags(), CFTempFile, progress);
    control<QLineEdit>("edCNum")->setText(QString::fromStdString(r.numerator));
    control<QLineEdit>("edCSquare")->setText(QString::fromStdString(r.square));
    control<QLineEdit>("edCDen")->setText(QString::fromStdString(r.denominator));
    box("rchCont")->setReportText(boxLines(r.display));
    count->setText(QString::fromStdString(r.convergentCount));
    // Cut short, the period was not reached: what is known is that it is at least that long.
    if (r.truncated && r.period > 0)
        period->setText(QStringLiteral("\u2265 %1").arg(r.period));
    else if (r.truncated && r.period < 0)
        period->setText(QStringLiteral("not reached"));
    else
        period->setText(QString::fromStdString(r.periodCount));
}

void ThlLNC::updateSaveButton() {
    control<QPushButton>("btSaveCF")->setEnabled(!CFTempFile.empty());
}

void ThlLNC::btSaveCFClick() {
    // Saving never asks before overwriting and says nothing when all is well; a copy that fails
    // is said, so a user never trusts a file that is not there. Save is only enabled once there
    // is an expansion; a name without an extension gets ".txt", as the filter suggests.
    if (CFTempFile.empty()) {
        host_.showMessage("There is no expansion to save yet: press CALCULATE first.");
        return;
    }
    QFileDialog dialog(this, QStringLiteral("Save Continued Fraction"));
    dialog.setObjectName(QStringLiteral("dlgSaveCF"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setNameFilters(
        {QStringLiteral("Text files (*.txt *.TXT)"), QStringLiteral("All files (*)")});
    if (dialog.exec() != QDialog::Accepted) return;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return;
    std::filesystem::path target(files.first().toStdString());
    if (!target.has_extension()) target += ".txt";
    if (!qz::SaveCFFile(CFTempFile, target))
        host_.showMessage("Could not save the expansion to " + target.string());
}
