// Cost of the text conventions on paths that run per record: float text and
// JSON layout (configuration saves, transcript JSON, crash events).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/py_format.h"

namespace {

std::vector<double> sample_values() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  std::vector<double> v(1024);
  for (auto& x : v) x = dist(rng);
  return v;
}

// The reference point: fmt's shortest round-trip formatting.
void BM_fmt_shortest(benchmark::State& state) {
  const auto values = sample_values();
  for (auto _ : state)
    for (double v : values) benchmark::DoNotOptimize(fmt::format("{}", v));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_fmt_shortest);

void BM_py_float(benchmark::State& state) {
  const auto values = sample_values();
  for (auto _ : state)
    for (double v : values) benchmark::DoNotOptimize(delvanook::py_float(v));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_py_float);

nlohmann::ordered_json transcript_like(int turns) {
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  auto& list = doc["turns"] = nlohmann::ordered_json::array();
  for (int i = 0; i < turns; ++i)
    list.push_back({{"speaker", fmt::format("Speaker {}", i % 3 + 1)},
                    {"start", i * 2.5},
                    {"end", i * 2.5 + 2.0},
                    {"text", "Привет, это проверка записи встречи номер " + std::to_string(i)}});
  return doc;
}

// Our writer against nlohmann's own dump of the same document.
void BM_nlohmann_dump(benchmark::State& state) {
  const auto doc = transcript_like(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
}
BENCHMARK(BM_nlohmann_dump)->Arg(1000);

void BM_dump_json(benchmark::State& state) {
  const auto doc = transcript_like(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(delvanook::dump_json(doc));
}
BENCHMARK(BM_dump_json)->Arg(1000);

}  // namespace
