// Real-time factor (processing time / audio time) of a whole transcription of
// a 30 s recording with the trained tiny model in tests/data/speech_model and
// the transcriber's "balanced" English options: float32 and int8, 1 and 2
// threads, plain, with word timestamps and with the voice-activity filter.
// `rtf` is wall time, `rtf_cpu` the CPU time of all threads. The recording is
// held-out style speech made with espeak-ng and sox at start (a voiced
// synthetic signal when they are missing). Ratios between the runs are printed
// after the table. Run: delvanook_transcribe_bench
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/asr/transcriber.h"
#include "core/asr/whisper_engine.h"

namespace {

using namespace delvanook;
namespace fs = std::filesystem;

// Each benchmark case feeds the same 30 s of 16 kHz audio to a cached engine, divides elapsed wall
// and CPU time by the audio length, and stores both factors in g_rtf under a name such as
// "int8_vad/2". main runs the cases first and then looks those names up to form ratios, so a case
// that was filtered out or skipped simply loses its ratio lines. The recording and the engines are
// built on first use, outside the timed region, and then kept for the life of the process.
constexpr double AUDIO_SECONDS = 30.0;
constexpr std::size_t AUDIO_SAMPLES = static_cast<std::size_t>(AUDIO_SECONDS * 16000);

fs::path model_folder(const std::string& precision) {
  return fs::path(DELVANOOK_SOURCE_DIR) / "tests" / "data" / "speech_model" / ("tiny-" + precision);
}

fs::path silero_path() {
  return fs::path(DELVANOOK_SOURCE_DIR) / "third_party" / "models" / "silero" /
         "silero_vad_v5.onnx";
}

// Inside single quotes the shell expands nothing, so only a quote itself needs care: it closes the
// string, adds an escaped quote and reopens. For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One clip as the held-out set describes it, 16 kHz; empty when the tools fail.
std::vector<float> speak(const std::string& voice, const std::string& speed,
                         const std::string& pitch, const std::string& text) {
  // The output is headerless signed 16-bit mono, so the pipe can be read straight into int16_t. -D
  // turns sox's dithering off, which would otherwise add random noise to the samples.
  const std::string command =
      "espeak-ng -v " + shell_quote(voice) + " -s " + shell_quote(speed) + " -p " +
      shell_quote(pitch) + " -a 100 --stdout " + shell_quote(text) +
      " 2>/dev/null | sox -D -t wav - -t raw -r 16000 -e signed -b 16 -c 1 - 2>/dev/null";
  std::vector<float> out;
  FILE* pipe = popen(command.c_str(), "r");
  // A missing tool does not end up here: the shell still starts and the pipe just delivers
  // nothing. Both cases give the caller an empty vector.
  if (!pipe) return out;
  int16_t buffer[4096];
  std::size_t n;
  // fread counts whole samples and returns 0 at the end of the pipe. Dividing by 32768 maps -32768
  // to -1.0 and keeps 32767 just below 1.0.
  while ((n = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<float>(buffer[i]) / 32768.0f);
  pclose(pipe);
  return out;
}

// The English held-out clips with their lead silences, one after another, cut to 30 s.
std::vector<float> heldout_speech() {
  // If the file cannot be opened, every getline fails, the loop never runs, and the size check at
  // the end returns an empty vector.
  std::ifstream tsv(fs::path(DELVANOOK_SOURCE_DIR) / "tests" / "data" / "speech_model" /
                    "heldout.tsv");
  std::vector<float> audio;
  std::string line;
  std::getline(tsv, line);  // header
  while (audio.size() < AUDIO_SAMPLES && std::getline(tsv, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    // The text is field 10, so at least 11 fields are needed. getline yields no field after a
    // final tab, so a row whose text is empty has only 10 and is skipped too.
    if (f.size() < 11 || f[2] != "en") continue;
    const auto clip = speak(f[4], f[5], f[6], f[10]);
    // One failed clip discards everything, so the recording never has gaps where speech should be.
    if (clip.empty()) return {};
    // Field 7 is in milliseconds, at 16 samples each: 250 gives 4000 zeros before the clip.
    audio.insert(audio.end(), static_cast<std::size_t>(std::stoi(f[7])) * 16, 0.0f);
    audio.insert(audio.end(), clip.begin(), clip.end());
  }
  // Too little speech is not padded with silence, which would distort the timing; the caller falls
  // back to the synthetic signal instead.
  if (audio.size() < AUDIO_SAMPLES) return {};
  audio.resize(AUDIO_SAMPLES);
  return audio;
}

// Syllable-like voiced signal with pauses.
std::vector<float> synthetic_speech() {
  std::vector<float> a(AUDIO_SAMPLES);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // Each 4 s period has 3 s of sound and 1 s of silence. While sounding, the level swings
    // between 0 and 1 three times a second.
    const double envelope =
        std::fmod(t, 4.0) < 3.0 ? 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t) : 0.0;
    // The two sines sum to at most 1.5, so the amplitude stays within 0.3 * 1.5 = 0.45 and cannot
    // clip.
    a[i] = static_cast<float>(0.3 * envelope *
                              (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 720 * t)));
  }
  return a;
}

// Set by the first recording() call. It stays false if no case gets that far.
bool g_espeak = false;

const std::vector<float>& recording() {
  // The static initialiser runs once, so the slow synthesis is paid for by the first case and all
  // cases measure identical samples.
  static const std::vector<float> audio = [] {
    auto a = heldout_speech();
    g_espeak = !a.empty();
    return g_espeak ? a : synthetic_speech();
  }();
  return audio;
}

std::shared_ptr<SpeechEngine> engine_for(const std::string& precision, int threads) {
  static std::map<std::pair<std::string, int>, std::shared_ptr<SpeechEngine>> cache;
  // The slot is a reference into the map, so assigning to it below fills the cache. If loading
  // throws, the slot stays null and the next call tries again. The thread count is fixed at load,
  // hence it is part of the key.
  auto& slot = cache[{precision, threads}];
  if (!slot) {
    SpeechProbabilityProvider vad;
    // Without the model file the engine is built with an empty provider; the VAD case checks for
    // the file itself before asking for an engine.
    if (fs::exists(silero_path())) {
      const auto fn = silero_speech_probabilities(silero_path());
      vad = [fn] { return fn; };
    }
    EngineLoadOptions load;
    load.source = model_folder(precision).string();
    // The same string selects the folder and the compute type, so "int8" loads tiny-int8 as int8.
    load.compute_type = parse_compute_type(precision).value();
    load.cpu_threads = threads;
    slot = whisper_engine_factory(vad)(load);
  }
  return slot;
}

// Real-time factors (wall, CPU) per case, for the ratios printed at the end.
std::map<std::string, std::pair<double, double>> g_rtf;

enum class Variant { PLAIN, WORDS, VAD };

// Must produce the same text as run_name, or print_ratio finds nothing and stays silent. ("int8",
// WORDS, 2) gives "int8_words/2", as does run_name("int8_words", 2).
std::string key(const std::string& precision, Variant variant, int threads) {
  const char* suffix = variant == Variant::WORDS ? "_words" : variant == Variant::VAD ? "_vad" : "";
  return precision + suffix + "/" + std::to_string(threads);
}

void transcribe_30s(benchmark::State& state, std::string precision, Variant variant) {
  const int threads = static_cast<int>(state.range(0));
  if (!fs::exists(model_folder(precision) / "model.bin")) {
    state.SkipWithError("no trained model folder");
    return;
  }
  if (variant == Variant::VAD && !fs::exists(silero_path())) {
    state.SkipWithError("no Silero model in third_party/models/silero");
    return;
  }
  // Both are fetched before the loop so that speech synthesis and model loading are not timed.
  const auto& audio = recording();
  const auto engine = engine_for(precision, threads);
  std::string context;
  auto options = build_decoding_options(std::string("en"), Task::transcribe, false, variant == Variant::VAD,
                                        QualityMode::balanced, {}, context);
  if (variant == Variant::WORDS) options.word_timestamps = true;
  double seconds = 0.0, cpu_seconds = 0.0;
  std::size_t segments = 0, words = 0;
  double decoded_seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // std::clock adds up the CPU time of all threads, so with two busy threads rtf_cpu can be
    // about twice rtf.
    const std::clock_t cpu_start = std::clock();
    const auto out = engine->transcribe(audio, options);
    cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    segments = out.segments.size();
    // With the filter on, this is the audio left after silence was removed, which helps explain a
    // lower factor. The factors themselves still divide by the full 30 s.
    decoded_seconds = variant == Variant::VAD ? out.info.duration_after_vad : out.info.duration;
    words = 0;
    for (const auto& s : out.segments) words += s.words.size();
  }
  // Example: 10 iterations taking 60 s give 60 / (10 * 30) = 0.2, five times faster than real
  // time.
  const double rtf = seconds / (static_cast<double>(state.iterations()) * AUDIO_SECONDS);
  // CPU time of all threads per audio second: steadier than wall time on a busy machine.
  const double rtf_cpu = cpu_seconds / (static_cast<double>(state.iterations()) * AUDIO_SECONDS);
  state.counters["rtf"] = rtf;
  state.counters["rtf_cpu"] = rtf_cpu;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["words"] = static_cast<double>(words);
  state.counters["decoded_s"] = decoded_seconds;
  state.counters["espeak"] = g_espeak ? 1.0 : 0.0;
  // The library may call this function several times while it settles on an iteration count; each
  // call overwrites the entry, so the last one counts.
  g_rtf[key(precision, variant, threads)] = {rtf, rtf_cpu};
}

// Each case runs with 1 and 2 as state.range(0), the thread count. UseRealTime makes the 3 s
// minimum apply to wall time rather than CPU time.
#define TRANSCRIBE_BENCH(name, precision, variant)            \
  BENCHMARK_CAPTURE(transcribe_30s, name, precision, variant) \
      ->Arg(1)                                                \
      ->Arg(2)                                                \
      ->Unit(benchmark::kMillisecond)                         \
      ->UseRealTime()                                         \
      ->MinTime(3.0)

TRANSCRIBE_BENCH(float32, "float32", Variant::PLAIN);
TRANSCRIBE_BENCH(int8, "int8", Variant::PLAIN);
TRANSCRIBE_BENCH(float32_words, "float32", Variant::WORDS);
TRANSCRIBE_BENCH(int8_words, "int8", Variant::WORDS);
TRANSCRIBE_BENCH(float32_vad, "float32", Variant::VAD);
TRANSCRIBE_BENCH(int8_vad, "int8", Variant::VAD);

std::string run_name(const std::string& variant, int threads) {
  return variant + "/" + std::to_string(threads);
}

// Prints a divided by b, so a value below 1 means a is faster: 0.12 against 0.20 prints 0.600. A
// missing entry or a zero divisor prints nothing.
void print_ratio(const std::string& label, const std::string& a, const std::string& b) {
  const auto x = g_rtf.find(a), y = g_rtf.find(b);
  if (x == g_rtf.end() || y == g_rtf.end() || y->second.first <= 0.0 || y->second.second <= 0.0)
    return;
  std::printf("%-40s %6.3f %6.3f\n", label.c_str(), x->second.first / y->second.first,
              x->second.second / y->second.second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nRatios of real-time factors, wall and CPU (recording: %s)\n",
              g_espeak ? "espeak-ng held-out style speech" : "synthetic");
  for (const int t : {1, 2}) {
    const std::string ts = std::to_string(t);
    for (const char* v : {"", "_words", "_vad"}) {
      print_ratio("int8/float32" + std::string(v) + ", " + ts + " thread(s)",
                  run_name(std::string("int8") + v, t), run_name(std::string("float32") + v, t));
    }
    for (const char* p : {"float32", "int8"}) {
      print_ratio(std::string(p) + " words/plain, " + ts + " thread(s)",
                  run_name(std::string(p) + "_words", t), run_name(p, t));
      print_ratio(std::string(p) + " vad/plain, " + ts + " thread(s)",
                  run_name(std::string(p) + "_vad", t), run_name(p, t));
    }
  }
  for (const char* v :
       {"float32", "int8", "float32_words", "int8_words", "float32_vad", "int8_vad"})
    print_ratio(std::string(v) + " 2 threads/1 thread", run_name(v, 2), run_name(v, 1));
  return 0;
}
