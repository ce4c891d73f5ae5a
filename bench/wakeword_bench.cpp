// The always-on wake-word listener's cost: CPU time per 80 ms chunk (the signal path, the
// feature models and the word classifiers), reported as the share of one core it takes to
// keep up with live audio. The reference is the package's own "hey_jarvis" classifier on
// the same feature models.
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "infra/wakeword/keyword_engine.h"
#include "infra/wakeword/wakeword_signal.h"

namespace fs = std::filesystem;
using namespace delvanook;

namespace {

const fs::path FEATURES = fs::path(DELVANOOK_SOURCE_DIR) / "third_party" / "models" / "keyword";
const fs::path WORDS = fs::path(DELVANOOK_SOURCE_DIR) / "data" / "wakeword";

void run_listener_path(benchmark::State& state, const std::vector<fs::path>& classifiers) {
  KeywordEngine engine(FEATURES / "melspectrogram.onnx", FEATURES / "embedding_model.onnx", classifiers);
  AdaptiveGain gain(15.0);
  DetectionRule rule(1.5, 2);
  rule.begin(0.0, 1.0);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> buffer(1280);
  double t = 0.0;
  for (auto _ : state) {
    for (auto& x : buffer) x = noise(rng);
    const auto chunk = gain.convert(buffer);
    benchmark::DoNotOptimize(rule.on_scores(engine.predict(chunk), t += 0.08));
  }
  // One chunk is 80 ms of audio: the share of a core is CPU seconds per chunk / 0.08.
  state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()) / 12.5,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ListenerChunk_ZapisStop(benchmark::State& state) {
  run_listener_path(state, {WORDS / "zapis.onnx", WORDS / "stop.onnx"});
}

void BM_ListenerChunk_ReferenceHeyJarvis(benchmark::State& state) {
  run_listener_path(state, {FEATURES / "hey_jarvis_v0.1.onnx"});
}

}  // namespace

BENCHMARK(BM_ListenerChunk_ZapisStop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ListenerChunk_ReferenceHeyJarvis)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
