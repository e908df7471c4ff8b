// How long a number box takes to show a result of a million digits, from setting its text to
// the box being painted. Qt's default word wrap needs about a minute for one unbroken line of
// this length; the box must stay well under a second. Offscreen by default:
//   gui_display_bench [--benchmark_filter=...]
#include "PasteRichEditUnit.h"
#include "QuanzopApplication.h"

#include <QApplication>
#include <QClipboard>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

QString digits(int n) {
    QString s(n, QChar('0'));
    for (int i = 0; i < n; ++i)
        s[i] = QChar('0' + (i * 7 + i / 13) % 10);
    return s;
}

// Result box: read-only, text replaced as a whole.
void BM_ShowResult(benchmark::State& state) {
    const QString text = digits(static_cast<int>(state.range(0)));
    TPasteRichEdit box;
    box.setReadOnly(true);
    box.setUndoRedoEnabled(false);
    box.resize(540, 120);
    box.show();
    QApplication::processEvents();
    for (auto _ : state) {
        box.setPlainText(text);
        box.repaint();
        QApplication::processEvents();
        state.PauseTiming();
        box.clear();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetLabel("digits shown");
}
BENCHMARK(BM_ShowResult)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Operand box: the same number pasted from the clipboard (undo history on, as when typing).
void BM_PasteOperand(benchmark::State& state) {
    const QString text = digits(static_cast<int>(state.range(0)));
    QApplication::clipboard()->setText(text);
    TPasteRichEdit box;
    box.resize(540, 120);
    box.show();
    QApplication::processEvents();
    for (auto _ : state) {
        box.pasteMessage();
        box.repaint();
        QApplication::processEvents();
        state.PauseTiming();
        box.clear();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PasteOperand)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QuanzopApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
