// The cost of one log append when the log pane already holds 1 MB of text.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>

#include "gui/MainWindow.h"

namespace {
void BM_LogAppendWithOneMegabyte(benchmark::State& state) {
    MainWindow window;
    const std::string line(98, 'x');
    for (int i = 0; i < 10000; ++i) window.AppendLogText(line + "\r\n");  // 1,000,000 characters
    // Works off the events the filling left behind, so the first timed append does not pay for
    // them.
    QApplication::processEvents();
    for (auto _ : state) {
        window.AppendLogText("one more line\r\n");
        // Inside the timing, so the update work an append queues is measured along with the call.
        QApplication::processEvents();
    }
    state.counters["log_chars"] = double(window.logPane()->document()->characterCount());
}
BENCHMARK(BM_LogAppendWithOneMegabyte)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication, whose constructor picks the platform plugin; no display is
    // needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
