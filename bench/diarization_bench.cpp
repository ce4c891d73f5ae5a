// Full-recording diarization time per audio length on one and two threads, embedding time per
// second of audio, and the peak resident memory after embedding a 10-minute turn. Runs on the
// small stand-in models of the source tree and synthetic speech-like audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include <sys/resource.h>

#include "core/diarization/diarization_layer.h"
#include "core/diarization/speaker_embedding.h"

namespace delvanook {
namespace {

const std::string MODELS = std::string(DELVANOOK_SOURCE_DIR) + "/tests/data/diarization/models/";

// Bursts of harmonic "voices" with pauses, two alternating pitches.
std::vector<float> babble(double seconds, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000), 0.0f);
  std::size_t t = 0;
  int voice = 0;
  while (t < x.size()) {
    const auto len = static_cast<std::size_t>((1.0 + 5.0 * u(rng)) * 16000);
    const double f0 = voice ? 210.0 : 120.0;
    for (std::size_t i = 0; i < len && t + i < x.size(); ++i) {
      const double ph = 2 * M_PI * f0 * static_cast<double>(i) / 16000;
      x[t + i] = static_cast<float>(0.1 * (std::sin(ph) + 0.5 * std::sin(2 * ph) + 0.25 * std::sin(3 * ph)) *
                                    (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * i / 16000)) +
                                    0.005 * (u(rng) - 0.5));
    }
    t += len + static_cast<std::size_t>(0.5 * u(rng) * 16000);
    voice = 1 - voice;
  }
  return x;
}

std::shared_ptr<DiarizationLayer> layer(int threads) {
  DiarizationLayerOptions o;
  o.device = "cpu";
  o.max_speakers = 8;
  o.intra_op_threads = threads;
  o.segmentation_path = MODELS + "segmentation-3.0.onnx";
  o.embedder_paths["resnet34"] = MODELS + "speaker-embedding.onnx";
  return std::make_shared<DiarizationLayer>(o);
}

// Real-time factor of full-recording diarization over 10 minutes of audio.
void BM_DiarizeFullAudio(benchmark::State& state) {
  const auto l = layer(static_cast<int>(state.range(0)));
  const auto audio = babble(600.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(l->diarize_full_audio_stage_n(audio));
  state.counters["rtf"] = benchmark::Counter(600.0 * state.iterations(), benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
  state.counters["sec_per_audio_hour"] =
      benchmark::Counter(state.iterations() / 6.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DiarizeFullAudio)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Embedding of a clip of range(0) seconds.
void BM_Embed(benchmark::State& state) {
  EmbeddingOptions o;
  o.model_path = MODELS + "speaker-embedding.onnx";
  const WeSpeakerOnnx embedder(o);
  const auto audio = babble(static_cast<double>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(embedder.embed(audio));
  state.counters["sec_per_audio_sec"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Embed)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of the process after one 10-minute turn is embedded.
void BM_EmbedTenMinutePeakMemory(benchmark::State& state) {
  EmbeddingOptions o;
  o.model_path = MODELS + "speaker-embedding.onnx";
  const WeSpeakerOnnx embedder(o);
  const auto audio = babble(600.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(embedder.embed(audio));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_EmbedTenMinutePeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace delvanook

BENCHMARK_MAIN();
