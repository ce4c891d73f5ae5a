// Cost of one Silero step (32 ms of audio) on one thread, and of the streaming
// pipeline's capture path per 30 ms buffer: conversion and the ring write in the
// audio callback, then framing and chunking on the frame thread (measured until
// the buffer has been chunked), which must stay far below 1 ms. Run: delvanook_vad_bench
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/audio/silero_vad.h"
#include "core/audio/streaming_pipeline.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/fake_audio_backend.h"
#include "infra/audio/microphone_source.h"

namespace {

using namespace delvanook;
namespace fs = std::filesystem;

fs::path model_path(const char* name) {
  return fs::path(DELVANOOK_SOURCE_DIR) / "third_party" / "models" / "silero" / name;
}

// Speech-like signal: a tone with a slow on/off envelope.
std::vector<float> signal(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    s[i] = static_cast<float>((std::sin(2 * M_PI * 0.5 * t) > 0 ? 0.3 : 0.001) * std::sin(2 * M_PI * 220 * t));
  }
  return s;
}

void BM_SileroStep(benchmark::State& state, const char* file) {
  SileroModel model(model_path(file));
  const auto audio = signal(16000 * 10);
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.step(std::span<const float>(audio.data() + pos, SILERO_FRAME_SIZE)));
    pos = (pos + SILERO_FRAME_SIZE) % (audio.size() - SILERO_FRAME_SIZE);
  }
  state.counters["audio_ms_per_step"] = 32.0;
}
BENCHMARK_CAPTURE(BM_SileroStep, v5, "silero_vad_v5.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SileroStep, legacy_hc, "silero_vad_legacy.onnx")->Unit(benchmark::kMicrosecond);

// One 480-sample buffer through the microphone's callback and the pipeline's frame thread.
void BM_PipelineCallback(benchmark::State& state, bool neural) {
  auto fake = std::make_shared<test::FakeAudioBackend>();
  fake->devices = {test::input_device("Mic", 0, 1, 16000.0)};
  fake->default_input = 0;
  fake->probe_rule = [](const BackendStreamRequest&) { return 0; };
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  auto devices = std::make_shared<AudioDevices>(fake, std::make_shared<GenericCaptureRules>());
  {
    StreamingPipelineOptions o;
    o.make_source = microphone_source_factory(devices);
    o.record_only = true;  // measures capture and chunking alone
    o.silero.model_path = model_path("silero_vad_v5.onnx");
    if (!neural)
      o.make_chunker = []() -> std::unique_ptr<VoiceChunker> { throw std::runtime_error("energy only"); };
    StreamingPipeline p(nullptr, o);
    if (!p.start()) {
      state.SkipWithError("pipeline did not start");
    } else {
      const auto audio = signal(16000 * 20);
      std::size_t pos = 0;
      for (auto _ : state) {
        fake->deliver(audio.data() + pos, 480);
        p.wait_until_drained();
        pos = (pos + 480) % (audio.size() - 480);
      }
      p.stop();
    }
  }
}
BENCHMARK_CAPTURE(BM_PipelineCallback, silero, true)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK_CAPTURE(BM_PipelineCallback, energy, false)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
