// Opening the manager's hex editor on files of the sizes a token holds: the
// time from construction to a grid ready to show. Runs on Qt's offscreen
// platform unless DISPLAY names a server.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>

#include <cstdlib>

#include "hex_controls.h"

namespace {

void BM_OpenHexEditor(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  QByteArray data(size, '\0');
  for (int i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
  for (auto _ : state) {
    hex_controls dlg(QStringLiteral("bench"), reinterpret_cast<const unsigned char*>(data.constData()), size);
    dlg.adjustUI(true);
    benchmark::DoNotOptimize(dlg.length());
  }
  state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_OpenHexEditor)->Arg(1024)->Arg(16384)->Arg(65535)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
