// The meeting recorder over hours of synthetic two-voice speech, fed faster than real time:
// memory growth over a 3-hour meeting, and the time to finalise one 10-minute segment.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <malloc.h>
#include <unistd.h>

#include "core/diarization/voiceprint_store.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_recorder.h"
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

}  // namespace
}  // namespace delvanook

BENCHMARK_MAIN();
