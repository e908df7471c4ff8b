// Saves a picture of each main page of the window (for the README), drawn offscreen:
//   quanzop_screenshots OUTPUT_FOLDER [--all]
// With --all, every sub-page gets a picture too (named after its page control and index).
// Settings and data go to a temporary folder, so the user's own settings are neither read nor
// changed.
#include "PasteRichEditUnit.h"
#include "HelpWindow.h"
#include "QuanzopApplication.h"
#include "primeUnitMain.h"

#include <QDir>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const bool all = argc == 3 && std::strcmp(argv[2], "--all") == 0;
    if (argc != 2 && !all) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--all]\n", argv[0]);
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
    window.show();
    app.processEvents();

    // Something to look at on the first page: a product of two longer numbers.
    window.findChild<TPasteRichEdit*>("rchPD1")->setPlainText("12345678901234567890123456789");
    window.findChild<TPasteRichEdit*>("rchPD2")->setPlainText("98765432109876543210");
    window.findChild<QTabWidget*>("pgBasic")->setCurrentIndex(2);
    window.findChild<QPushButton*>("btCalc")->click();

    auto* pgMain = window.findChild<QTabWidget*>("pgMain");
    const char* names[] = {"basic-operations", "miscellaneous", "advanced", "configure-about"};
    for (int page = 0; page < pgMain->count(); ++page) {
        pgMain->setCurrentIndex(page);
        if (page == 1) window.findChild<QTabWidget*>("pgMisc")->setCurrentIndex(2);
        if (page == 2) window.findChild<QTabWidget*>("pgAdvanced")->setCurrentIndex(3);
        app.processEvents();
        const QString file = out.filePath(QStringLiteral("%1.png").arg(names[page]));
        if (!window.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(file));
    }
    if (!all) return 0;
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
