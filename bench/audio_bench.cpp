// Real-time factor of the audio conversion and the dictation preprocessor: the
// time to process 60 s of audio divided by 60 s, reported as the "rtf" counter.
// Both should stay well under 0.01 on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/audio/audio_processor.h"
#include "infra/audio/downmix_resample.h"

namespace {

constexpr double AUDIO_SEC = 60.0;

std::vector<float> speechlike_16k() {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 0.002);
  std::vector<float> x(static_cast<std::size_t>(AUDIO_SEC * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 0.5 * t));
    x[i] = static_cast<float>(0.05 * env * std::sin(2 * std::numbers::pi * 180 * t) + noise(rng));
  }
  return x;
}

void report_rtf(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * AUDIO_SEC,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 60 s of 48 kHz stereo int16 through the streaming converter in 10 ms blocks,
// as the capture callback sees it.
void BM_downmix_resample_48k_stereo(benchmark::State& state) {
  std::vector<int16_t> x(static_cast<std::size_t>(AUDIO_SEC * 48000) * 2);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  delvanook::CaptureConverter conv;
  for (auto _ : state) {
    conv.configure(48000, 480);
    for (std::size_t off = 0; off + 960 <= x.size(); off += 960)
      benchmark::DoNotOptimize(
          conv.convert({x.data() + off, delvanook::SampleFormat::int16, 480, 2, 48000}).data());
    benchmark::DoNotOptimize(conv.flush().data());
  }
  report_rtf(state);
}
BENCHMARK(BM_downmix_resample_48k_stereo)->Unit(benchmark::kMillisecond);

void BM_preprocessor_60s(benchmark::State& state) {
  const auto x = speechlike_16k();
  delvanook::AudioProcessorOptions o;
  o.denoise = state.range(0) != 0;
  delvanook::AudioProcessor p(o);
  for (auto _ : state) benchmark::DoNotOptimize(p.process(x).audio.data());
  report_rtf(state);
}
BENCHMARK(BM_preprocessor_60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
