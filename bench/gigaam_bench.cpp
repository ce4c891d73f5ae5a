// Real-time factor of GigaAM recognition (front end + CTC or RNN-T greedy decoding) on 10 s
// and 60 s of audio, with 1 and 2 threads per session, and the process's peak memory.
// Models: the committed stand-in, and (when DELVANOOK_GIGAAM_BENCH_DIR names one) a folder of
// the published v3 shapes, e.g. the random-weight models of tools/gigaam_model/random_v3.py.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/wav_file.h"
#include "engine/gigaam/gigaam_model.h"

namespace {

namespace fs = std::filesystem;
using delvanook::gigaam::GigaamModel;

std::vector<float> audio_of(double seconds) {
  const auto clip =
      delvanook::read_wav(fs::path(DELVANOOK_SOURCE_DIR) / "tests/data/gigaam_model/goldens/clip.wav").samples;
  std::vector<float> out;
  while (out.size() < static_cast<std::size_t>(seconds * 16000)) out.insert(out.end(), clip.begin(), clip.end());
  out.resize(static_cast<std::size_t>(seconds * 16000));
  return out;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, const fs::path& folder, const std::string& name) {
  const double seconds = static_cast<double>(state.range(0));
  delvanook::gigaam::GigaamOptions options;
  options.threads = static_cast<int>(state.range(1));
  std::unique_ptr<GigaamModel> model;
  try {
    model = GigaamModel::load(folder, name, options);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto audio = audio_of(seconds);
  model->recognize(audio);  // first run allocates
  for (auto _ : state) benchmark::DoNotOptimize(model->recognize(audio));
  state.counters["rtf"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_MiB"] = peak_mib();
}

fs::path standin() { return fs::path(DELVANOOK_SOURCE_DIR) / "tests/data/gigaam_model/v3"; }

void register_all() {
  std::vector<std::pair<std::string, fs::path>> folders{{"standin", standin()}};
  if (const char* dir = std::getenv("DELVANOOK_GIGAAM_BENCH_DIR"); dir && *dir) folders.emplace_back("v3shape", dir);
  for (const auto& [label, folder] : folders) {
    for (const std::string name : {"gigaam-v3-ctc", "gigaam-v3-rnnt"}) {
      benchmark::RegisterBenchmark((label + "/" + name).c_str(),
                                   [folder = folder, name](benchmark::State& s) { run(s, folder, name); })
          ->ArgsProduct({{10, 60}, {1, 2}})
          ->ArgNames({"sec", "threads"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.5);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
