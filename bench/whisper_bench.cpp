// Whisper engine speed: encoder time for one 30 s window and decoder time per
// token, greedy and with beam 5, at 1 and 2 threads, for every model folder found under
// $DELVANOOK_WHISPER_BENCH_MODELS (write random-weight folders with
// tools/whisper_ref/ct2_writer.py --shape tiny|base|small). The counter
// peak_rss_mb is the process's peak resident memory: run one model per
// process (--benchmark_filter=<folder>) to read it per model; the CPU column
// is the whole process's CPU time (all threads), which on a shared machine is
// steadier than wall time. bench/run_whisper_bench.sh runs one process per
// folder. load/<folder> runs first, so in a process of its own its
// peak_rss_mb is the loading peak (model_bin_mb is the file's size).
// $DELVANOOK_WHISPER_BENCH_COMPUTE_TYPE (int8, float32, ...) sets the load's
// compute type; by default each folder runs in its stored precision.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/whisper/decoding.h"
#include "engine/whisper/whisper_model.h"

namespace {

using namespace delvanook;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

WhisperLoadOptions load_options(int threads) {
  WhisperLoadOptions options;
  options.cpu_threads = threads;
  if (const char* type = std::getenv("DELVANOOK_WHISPER_BENCH_COMPUTE_TYPE"))
    if (const auto parsed = parse_compute_type(type))
      options.compute_type = *parsed;
  return options;
}

std::shared_ptr<const WhisperModel> model_for(const std::filesystem::path& folder, int threads) {
  static std::map<std::pair<std::string, int>, std::shared_ptr<const WhisperModel>> cache;
  auto& slot = cache[{folder.string(), threads}];
  if (!slot)
    slot = WhisperModel::load(folder, load_options(threads));
  return slot;
}

void load(benchmark::State& state, std::filesystem::path folder) {
  for (auto _ : state)
    benchmark::DoNotOptimize(WhisperModel::load(folder, load_options(1)));
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["model_bin_mb"] = static_cast<double>(std::filesystem::file_size(folder / "model.bin")) / 1048576.0;
}

MelSpectrogram test_window(const WhisperModel& model) {
  std::vector<float> audio(16000 * 10);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return window_features(audio.data(), audio.size(), 480000, model.mel_options());
}

void encode(benchmark::State& state, std::filesystem::path folder) {
  const auto model = model_for(folder, static_cast<int>(state.range(0)));
  const auto mel = test_window(*model);
  for (auto _ : state)
    benchmark::DoNotOptimize(model->encode(mel));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void decode(benchmark::State& state, std::filesystem::path folder, int beam_size) {
  const auto model = model_for(folder, static_cast<int>(state.range(0)));
  const auto cross = model->prepare_cross(model->encode(test_window(*model)));
  const auto& tok = model->tokenizer();
  std::vector<int> prompt{tok.sot()};
  if (auto en = tok.language_token("en"))
    prompt.push_back(*en);
  if (tok.transcribe())
    prompt.push_back(*tok.transcribe());
  if (tok.no_timestamps())
    prompt.push_back(*tok.no_timestamps());
  SearchOptions options;
  options.beam_size = beam_size;
  options.max_length = 128;
  int64_t steps = 0;
  double score = 0.0;
  double ids_hash = 0.0;
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    const auto result = generate(*model, cross, prompt, options);
    cpu_seconds += process_cpu_seconds() - cpu_start;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    steps += static_cast<int64_t>(result.hypotheses.front().ids.size()) + 1;
    score = result.hypotheses.front().score;
    ids_hash = 0.0;
    for (const int id : result.hypotheses.front().ids)
      ids_hash = std::fmod(ids_hash * 31.0 + id, 1e15);
  }
  // The best hypothesis (same weights, same result: compare these across
  // builds with --benchmark_format=json, which prints them in full).
  state.counters["score"] = score;
  state.counters["ids_hash"] = ids_hash;
  // Includes the prompt steps; the generated length varies with the weights.
  state.counters["ms_per_token"] = steps ? 1000.0 * seconds / static_cast<double>(steps) : 0.0;
  state.counters["cpu_ms_per_token"] = steps ? 1000.0 * cpu_seconds / static_cast<double>(steps) : 0.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

int register_all() {
  const char* root = std::getenv("DELVANOOK_WHISPER_BENCH_MODELS");
  if (!root || !std::filesystem::is_directory(root))
    return 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (!std::filesystem::exists(entry.path() / "model.bin"))
      continue;
    const auto name = entry.path().filename().string();
    benchmark::RegisterBenchmark(("load/" + name + "/").c_str(), load, entry.path())
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark(("encode_30s/" + name).c_str(), encode, entry.path())
        ->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    for (const int beam : {1, 5})
      benchmark::RegisterBenchmark(((beam == 1 ? "decode_greedy/" : "decode_beam5/") + name).c_str(), decode,
                                   entry.path(), beam)
          ->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
  }
  return 0;
}

const int registered = register_all();

}  // namespace
