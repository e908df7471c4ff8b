// How long the window goes without answering while its long actions run: the longest gap
// between two turns of its event loop (a 5 ms timer), from CALCULATE until the result box is
// filled and CALCULATE is back. Reported, not asserted; offscreen by default:
//   quanzop_window_latency [--quick] [--no-next-prime]
// The cases: Next Probable Prime of a 4000-digit number (Abort pressed after 3 s, and how soon
// the window is ready after it), 1,000,000! and 1/3 at 10^8 bits of precision. --quick runs
// smaller cases (2000 digits, 300000!, 10^7 bits) for a look in seconds; --no-next-prime leaves
// the search out (a build whose search cannot be aborted runs it for minutes).
#include "PasteRichEditUnit.h"
#include "QuanzopApplication.h"
#include "primeUnitMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <gmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

struct Gaps {
    qint64 longestMs = 0;
    qint64 totalMs = 0;
    int turns = 0;
};

// Clicks CALCULATE and watches the event loop until the click returns. `onTurn` gets the
// milliseconds since the click on every turn.
Gaps measure(ThlLNC& window, const std::function<void(qint64)>& onTurn = {}) {
    Gaps g;
    QElapsedTimer total, sinceTurn;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        g.longestMs = std::max(g.longestMs, sinceTurn.restart());
        ++g.turns;
        if (onTurn) onTurn(total.elapsed());
    });
    total.start();
    sinceTurn.start();
    timer.start(5);
    window.findChild<QPushButton*>("btCalc")->click();
    g.longestMs = std::max(g.longestMs, sinceTurn.elapsed());
    g.totalMs = total.elapsed();
    return g;
}

void show(const char* what, const Gaps& g, const char* extra = "") {
    std::printf("%-44s longest gap %6lld ms   run %8lld ms   %5d turns%s\n", what,
                static_cast<long long>(g.longestMs), static_cast<long long>(g.totalMs), g.turns,
                extra);
    std::fflush(stdout);
}

void showPage(ThlLNC& window, const char* pages, int mainIndex, int subIndex) {
    window.findChild<QTabWidget*>("pgMain")->setCurrentIndex(mainIndex);
    window.findChild<QTabWidget*>(pages)->setCurrentIndex(subIndex);
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false, nextPrime = true;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        nextPrime = nextPrime && std::strcmp(argv[i], "--no-next-prime") != 0;
    }
    QTemporaryDir home;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        setenv(v, qPrintable(home.path() + "/" + v), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QuanzopApplication app(argc, argv);
    ThlLNC window;
    window.show();
    app.processEvents();
    // A question ("Long calculation") is answered yes, and the time it was up is no gap.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            if (!yes) yes = box->button(QMessageBox::Ok);
            if (yes) yes->click();
        }
    });
    answer.start(20);

    if (nextPrime) {
        const int digits = quick ? 2000 : 4000;
        showPage(window, "pgAdvanced", 2, 2);
        window.findChild<TPasteRichEdit*>("rchNextPrime")
            ->setPlainText(QStringLiteral("1") + QString(digits - 1, QLatin1Char('0')));
        auto* abort = window.findChild<QPushButton*>("btAbortNextPrime");
        qint64 pressedAt = -1;
        const Gaps g = measure(window, [&](qint64 ms) {
            if (pressedAt < 0 && ms >= 3000 && abort->isVisible()) {
                pressedAt = ms;
                abort->click();
            }
        });
        char extra[96] = "";
        if (pressedAt >= 0)
            std::snprintf(extra, sizeof extra, "   ready %lld ms after Abort",
                          static_cast<long long>(g.totalMs - pressedAt));
        char what[64];
        std::snprintf(what, sizeof what, "Next Probable Prime, %d digits", digits);
        show(what, g, extra);
    }
    {
        const int n = quick ? 300000 : 1000000;
        showPage(window, "pgBasic", 0, 6);
        window.findChild<QSpinBox*>("spFactorial")->setValue(n);
        char what[64];
        std::snprintf(what, sizeof what, "Factorial of %d", n);
        const Gaps g = measure(window);
        char extra[64];
        std::snprintf(extra, sizeof extra, "   %lld digits shown",
                      static_cast<long long>(
                          window.findChild<TPasteRichEdit*>("rchFactorial")->wholeText().size()));
        show(what, g, extra);
    }
    {
        const long bits = quick ? 10000000 : 100000000;
        window.state().setFloatPrecision(bits);
        mpf_set_default_prec(static_cast<mp_bitcnt_t>(bits));
        showPage(window, "pgBasic", 0, 3);
        window.findChild<TPasteRichEdit*>("rchDiv1")->setPlainText(QStringLiteral("1"));
        window.findChild<TPasteRichEdit*>("rchDiv2")->setPlainText(QStringLiteral("3"));
        window.findChild<QCheckBox*>("chkAsFloatingPoint")->setChecked(true);
        char what[64];
        std::snprintf(what, sizeof what, "1/3 at %ld bits", bits);
        show(what, measure(window));
    }
    return 0;
}
