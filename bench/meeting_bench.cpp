// The meeting recorder over hours of synthetic two-voice speech, fed faster than real time:
// memory growth over a 3-hour meeting, and the time to finalise one 10-minute segment, with
// synthetic speech functions and with the committed stand-in models (segmentation, speaker
// embedding and the small speech model on two threads) over spoken two-voice audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <malloc.h>
#include <unistd.h>

#include "core/asr/transcriber.h"
#include "core/diarization/diarization_layer.h"
#include "core/diarization/voiceprint_store.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_recorder.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Meeting {
  test::TempDir dir;
  std::shared_ptr<test::PushSource::Channel> mic = std::make_shared<test::PushSource::Channel>();
  std::unique_ptr<MeetingRecorder> recorder;
  std::vector<double> finalize_sec;
  std::chrono::steady_clock::time_point last_cut;

  Meeting() {
    const auto f = test::synthetic_speech_functions();
    auto store = std::make_shared<VoicePrintStore>(dir / "vp.db", 8);
    (void)store->enroll("Anna", {test::voice_embedding(f, 0)});
    MeetingRecorderOptions o;
    o.transcribe_fn = f.transcribe;
    o.diarize_full_audio_fn = f.diarize;
    o.extract_embedding_fn = f.embed;
    o.voiceprint_store = store;
    o.sessions_dir = dir / "meetings";
    o.make_microphone = test::push_source_factory(mic);
    recorder = std::make_unique<MeetingRecorder>(std::move(o));
    (void)recorder->start();
  }

  // One minute of alternating voices.
  static const std::vector<float>& minute() {
    static const std::vector<float> audio = [] {
      std::vector<test::ScriptTurn> script;
      for (int i = 0; i < 8; ++i) script.push_back({i % 2, 7.2});
      auto a = test::render(script);
      a.resize(60 * test::RATE, 0.0f);
      return a;
    }();
    return audio;
  }
};

void BM_MeetingThreeHoursMemory(benchmark::State& state) {
  for (auto _ : state) {
    Meeting m;
    // RSS at each 10-minute mark once the previous segment was processed: what stays
    // allocated as the meeting goes on (the transient peak of one cut is reported apart).
    std::vector<double> settled;
    double peak = 0;
    for (int minute = 0; minute < 180; ++minute) {
      m.mic->push(Meeting::minute());
      // Faster than real time, but no faster than segments are processed: at each 10-minute
      // mark the segment just cut is processed before the meeting goes on.
      if (minute % 10 == 9) {
        while (static_cast<int>(m.recorder->segments().size()) < (minute + 1) / 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Freed blocks the allocator keeps cached are handed back first, so the figure is
        // what the meeting still holds.
        malloc_trim(0);
        settled.push_back(rss_mb());
        if (std::getenv("MEETING_BENCH_TRACE")) std::fprintf(stderr, "rss %d min: %.1f MB\n", minute + 1, settled.back());
      }
      peak = std::max(peak, rss_mb());
    }
    // Growth is counted from the first segment's end, when the recorder's buffers exist.
    const double baseline = settled.at(0);
    const double highest = *std::max_element(settled.begin(), settled.end());
    const auto transcript = m.recorder->stop();
    state.counters["segments"] = static_cast<double>(m.recorder->segments().size());
    state.counters["rss_10min_mb"] = baseline;
    state.counters["rss_3h_mb"] = settled.back();
    state.counters["rss_peak_mb"] = peak;
    state.counters["growth_mb"] = highest - baseline;
    benchmark::DoNotOptimize(transcript);
  }
}
BENCHMARK(BM_MeetingThreeHoursMemory)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FinaliseTenMinuteSegment(benchmark::State& state) {
  for (auto _ : state) {
    Meeting m;
    for (int minute = 0; minute < 10; ++minute) m.mic->push(Meeting::minute());
    // Only the segment's processing (and the final files) remain after the last push.
    const auto t0 = std::chrono::steady_clock::now();
    (void)m.recorder->stop();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    state.counters["ratio_to_length"] = sec / 600.0;
  }
}
BENCHMARK(BM_FinaliseTenMinuteSegment)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Ten minutes of two espeak-ng voices taking turns (0.7 s apart), each sentence spoken once per
// voice and reused.
std::vector<float> spoken_ten_minutes() {
  const char* sentences[] = {"push the commit to github tomorrow", "the build failed on linux period",
                             "i write code in python", "we need twenty five tests tomorrow",
                             "my colleague need ten tasks please", "we broke linux i write code in go"};
  const std::pair<const char*, int> voices[] = {{"en-gb-x-gbclan+m6", 42}, {"en-gb-x-gbcwmd+f5", 58}};
  std::vector<std::vector<float>> clips;
  for (const char* text : sentences)
    for (const auto& [voice, pitch] : voices) {
      auto clip = test::speak(text, voice, 150, pitch);
      const auto [b, e] = test::audible_span(clip);
      clips.emplace_back(clip.begin() + static_cast<std::ptrdiff_t>(b), clip.begin() + static_cast<std::ptrdiff_t>(e));
    }
  const std::size_t length = 600 * test::RATE;
  std::vector<float> audio;
  for (std::size_t i = 0; audio.size() < length; ++i) {
    const auto& clip = clips[i % clips.size()];  // the voices alternate: even clips are the first
    audio.insert(audio.end(), clip.begin(), clip.end());
    audio.insert(audio.end(), 11200, 0.0f);
  }
  audio.resize(length);
  return audio;
}

void BM_FinaliseTenMinuteSegmentWithStandInModels(benchmark::State& state) {
  if (!test::speech_tools_available()) {
    state.SkipWithError("needs espeak-ng and sox");
    return;
  }
  const std::filesystem::path data = DELVANOOK_TEST_DATA_DIR;
  DiarizationLayerOptions lo;
  lo.device = "cpu";
  lo.segmentation_path = (data / "diarization" / "models" / "segmentation-3.0.onnx").string();
  lo.embedder_paths["resnet34"] = (data / "diarization" / "models" / "speaker-embedding.onnx").string();
  auto layer = std::make_shared<DiarizationLayer>(lo);
  if (!layer->is_loaded()) {
    state.SkipWithError(layer->load_error().c_str());
    return;
  }
  TranscriberOptions to;
  to.model_size = (data / "speech_model" / "tiny-int8").string();
  to.device = Device::cpu;
  to.logical_processors = 2;
  auto whisper = std::make_shared<Transcriber>(to);
  if (!whisper->load_model().ok()) {
    state.SkipWithError("the small speech model did not load");
    return;
  }
  const auto audio = spoken_ten_minutes();
  for (auto _ : state) {
    test::TempDir dir;
    auto mic = std::make_shared<test::PushSource::Channel>();
    MeetingRecorderOptions o;
    o.transcribe_fn = [whisper](std::span<const float> a) {
      return whisper->transcribe_with_mode(a, LanguageMode::en, std::nullopt, false).text;
    };
    o.diarize_full_audio_fn = DiarizationLayer::full_audio_function(layer);
    o.extract_embedding_fn = DiarizationLayer::embedding_function(layer);
    o.voiceprint_store = std::make_shared<VoicePrintStore>(dir / "vp.db");
    o.sessions_dir = dir / "meetings";
    o.make_microphone = test::push_source_factory(mic);
    MeetingRecorder recorder(std::move(o));
    (void)recorder.start();
    for (std::size_t at = 0; at < audio.size(); at += 16000)
      mic->push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(16000, audio.size() - at)));
    const auto t0 = std::chrono::steady_clock::now();
    const auto transcript = recorder.stop();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    state.counters["ratio_to_length"] = sec / 600.0;
    int lines = 0;
    if (transcript) {
      std::ifstream in(*transcript);
      for (std::string line; std::getline(in, line);) lines += line.starts_with("**[");
    }
    state.counters["turns"] = lines;
  }
}
BENCHMARK(BM_FinaliseTenMinuteSegmentWithStandInModels)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace delvanook

BENCHMARK_MAIN();
