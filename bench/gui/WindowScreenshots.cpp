// Saves a picture of each main page of the window (for the README), drawn offscreen:
//   quanzop_screenshots OUTPUT_FOLDER [--all] [--smallest | --maximized]
// The Factoring, Primality Testing, Next Probable Prime and Continued Fractions tabs get a
// picture each, with a result in them. With --all, every sub-page gets a picture too (named
// after its page control and index). --smallest draws the window at its minimum size,
// --maximized maximised on its screen (under a real or virtual X server, say xvfb-run).
// Settings and data go to a temporary folder, so the user's own settings are neither read nor
// changed.
#include "HelpWindow.h"
#include "PasteRichEditUnit.h"
#include "QuanzopApplication.h"
#include "primeUnitMain.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    bool all = false, smallest = false, maximized = false, known = argc >= 2;
    for (int i = 2; i < argc; ++i) {
        all = all || std::strcmp(argv[i], "--all") == 0;
        smallest = smallest || std::strcmp(argv[i], "--smallest") == 0;
        maximized = maximized || std::strcmp(argv[i], "--maximized") == 0;
        known = known &&
                (std::strcmp(argv[i], "--all") == 0 || std::strcmp(argv[i], "--smallest") == 0 ||
                 std::strcmp(argv[i], "--maximized") == 0);
    }
    if (!known) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--all] [--smallest | --maximized]\n",
                     argv[0]);
        return 2;
    }
    QTemporaryDir home;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        setenv(v, qPrintable(home.path() + "/" + v), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QuanzopApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    ThlLNC window;
    if (smallest) window.resize(window.minimumSize());
    if (maximized) {
        // As a window manager would; without one the request alone leaves the size.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window.setGeometry(screen->availableGeometry());
        window.showMaximized();
    } else {
        window.show();
    }
    app.processEvents();

    // Something to look at on the first page: a product of two longer numbers.
    window.findChild<TPasteRichEdit*>("rchPD1")->setPlainText("12345678901234567890123456789");
    window.findChild<TPasteRichEdit*>("rchPD2")->setPlainText("98765432109876543210");
    window.findChild<QTabWidget*>("pgBasic")->setCurrentIndex(2);
    window.findChild<QPushButton*>("btCalc")->click();

    auto* pgMain = window.findChild<QTabWidget*>("pgMain");
    auto* pgAdvanced = window.findChild<QTabWidget*>("pgAdvanced");
    auto save = [&](const QString& name) {
        app.processEvents();
        const QString file = out.filePath(name + QStringLiteral(".png"));
        if (!window.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return false;
        }
        std::printf("%s\n", qPrintable(file));
        return true;
    };
    // The Advanced sub-pages, each with a result: CALCULATE acts on the shown sub-page.
    auto calculateOn = [&](int subPage) {
        pgMain->setCurrentIndex(2);
        pgAdvanced->setCurrentIndex(subPage);
        app.processEvents();
        window.findChild<QPushButton*>("btCalc")->click();
    };
    window.findChild<TPasteRichEdit*>("rchPrimeNum")
        ->setPlainText("170141183460469231731687303715884105727"); // 2^127 - 1
    window.findChild<QRadioButton*>("rbMR")->click();
    window.findChild<QSpinBox*>("spnRabin")->setValue(10);
    window.findChild<QCheckBox*>("chkProvePrimality")->setChecked(true);
    calculateOn(1);
    if (!save(QStringLiteral("primality"))) return 1;
    window.findChild<TPasteRichEdit*>("rchNextPrime")
        ->setPlainText("1000000000000000000000000000000000000000");
    window.findChild<QCheckBox*>("chkSafePrime")->setChecked(true);
    calculateOn(2);
    if (!save(QStringLiteral("next-prime"))) return 1;
    window.findChild<QLineEdit*>("edCNum")->setText("0");
    window.findChild<QLineEdit*>("edCSquare")->setText("1000003");
    window.findChild<QLineEdit*>("edCDen")->setText("1");
    window.findChild<QCheckBox*>("chkND")->setChecked(true);
    calculateOn(3);
    if (!save(QStringLiteral("continued-fractions"))) return 1;
    // Factoring: 12 x (2^64 + 1), small factors and then rho.
    window.findChild<TPasteRichEdit*>("rchNumber")->setPlainText("221360928884514619404");
    calculateOn(0);
    if (!save(QStringLiteral("factoring"))) return 1;
    const char* names[] = {"basic-operations", "miscellaneous", "advanced", "configure-about"};
    for (int page = 0; page < pgMain->count(); ++page) {
        pgMain->setCurrentIndex(page);
        if (page == 1) window.findChild<QTabWidget*>("pgMisc")->setCurrentIndex(2);
        if (page == 2) pgAdvanced->setCurrentIndex(3);
        if (!save(QString::fromLatin1(names[page]))) return 1;
    }
    if (!all) return 0;
    // Results on the pages of the boxes that look different: a remainder, a number of almost
    // half a million digits laid out in lines of the box.
    auto* pgBasic = window.findChild<QTabWidget*>("pgBasic");
    pgMain->setCurrentIndex(0);
    window.findChild<TPasteRichEdit*>("rchDiv1")->setPlainText("1000000000000000000000007");
    window.findChild<TPasteRichEdit*>("rchDiv2")->setPlainText("9876543210");
    pgBasic->setCurrentIndex(3);
    app.processEvents();
    window.findChild<QPushButton*>("btCalc")->click();
    window.findChild<QSpinBox*>("spFactorial")->setValue(100000);
    pgBasic->setCurrentIndex(6);
    app.processEvents();
    window.findChild<QPushButton*>("btCalc")->click();
    // A message box with a short text: its title must still show whole.
    QTimer::singleShot(200, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            box->grab().save(out.filePath(QStringLiteral("message.png")));
            box->close();
        }
    });
    window.host().showMessage("Invalid value");
    pgMain->setCurrentIndex(0);
    window.WMHelp();
    app.processEvents();
    window.helpWindow()->grab().save(out.filePath(QStringLiteral("help.png")));
    for (auto* pages : window.findChildren<QTabWidget*>()) {
        if (pages == pgMain) continue;
        // Show the pages that hold this page control first (a page sits in its control's stack).
        for (QWidget* w = pages; w->parentWidget() && w->parentWidget() != &window;
             w = w->parentWidget())
            if (auto* outer = qobject_cast<QTabWidget*>(w->parentWidget()->parentWidget()))
                outer->setCurrentWidget(w);
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            app.processEvents();
            const QString file =
                out.filePath(QStringLiteral("%1-%2.png").arg(pages->objectName()).arg(i));
            window.grab().save(file);
        }
    }
    return 0;
}
