// Dictation latency: from key release to the text reaching the inserter, for takes of 3, 10
// and 30 s, through the whole program in demo mode with the small trained speech model (Whisper
// on the CPU). The program waits a fixed 1.0 s after the release so that the end of the last
// word is recorded; `tail_s` is that fixed part, `processing_s` our own work after it, and
// `processing_per_take_s` its share of the take's length. Needs espeak-ng and sox.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

constexpr double STOP_TAIL_SEC = 1.0;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// About `seconds` of English dictation: sentences of the model's vocabulary with short pauses.
fs::path make_take(const fs::path& dir, double seconds) {
  static const char* sentences[] = {"push the commit to github tomorrow", "i fixed the server",
                                    "we have twenty tests", "restart the database now",
                                    "check the kernel question mark deploy the branch"};
  std::ostringstream parts;
  double length = 0.0;
  for (int i = 0; length < seconds + 0.5; ++i) {
    const fs::path part = dir / ("part" + std::to_string(i) + ".wav");
    const std::string cmd = std::string("espeak-ng -v en-us -s 150 -p 50 --stdout ") + quoted(sentences[i % 5]) +
                            " 2>/dev/null | sox -D -t wav - -r 16000 -c 1 -b 16 " + quoted(part.string()) +
                            " pad 0 0.4 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(part, std::ios::binary | std::ios::ate);
    length += static_cast<double>(static_cast<long>(in.tellg()) - 44) / 32000.0;
    parts << ' ' << quoted(part.string());
  }
  const fs::path take = dir / "take.wav";
  const std::string join = "sox" + parts.str() + " " + quoted(take.string()) + " trim 0 " + std::to_string(seconds);
  return std::system(join.c_str()) == 0 ? take : fs::path();
}

void BM_release_to_insert(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("delvanook-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path take = make_take(dir, seconds);
  if (take.empty()) {
    state.SkipWithError("espeak-ng and sox are needed");
    return;
  }
  for (auto _ : state) {
    const fs::path report = dir / "report.json";
    const std::string cmd = "env HOME=" + quoted(dir.string()) + " DELVANOOK_HOME=" + quoted((dir / "data").string()) +
                            " QT_QPA_PLATFORM=offscreen " + quoted(DELVANOOK_APP_BINARY) + " --demo-dictation " +
                            quoted(take.string()) + " --demo-language en --demo-report " + quoted(report.string()) +
                            " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the demo take failed");
      break;
    }
    std::ifstream in(report);
    const auto j = nlohmann::json::parse(in);
    const double total = j.at("release_to_insert_sec").get<double>();
    state.SetIterationTime(total);
    state.counters["tail_s"] = STOP_TAIL_SEC;
    state.counters["processing_s"] = total - STOP_TAIL_SEC;
    state.counters["processing_per_take_s"] = (total - STOP_TAIL_SEC) / seconds;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_release_to_insert)->Arg(3)->Arg(10)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
