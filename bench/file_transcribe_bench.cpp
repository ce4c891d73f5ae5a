// File transcription of a 10-minute recording: decoding alone (MP3 through FFmpeg, integer WAV
// directly), and the whole file transcriber with the trained tiny model on two threads, split
// into decoding, diarization (none in this build) and recognition. Counters are real-time
// factors (processing time / audio time). The recording is held-out style English speech made
// with espeak-ng and sox, encoded with ffmpeg, once per run into the temporary folder.
// Run: delvanook_file_transcribe_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/wav_file.h"
#include "core/asr/transcriber.h"
#include "core/files/file_transcriber.h"
#include "infra/media/media_decoder.h"

namespace {

using namespace delvanook;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Builds one spoken recording on disk through shell tools, then measures how fast it decodes and
// how fast the full transcriber handles it. recording() does the slow synthesis on first use and
// hands the same paths to later callers, which check its ok flag first. The decode benchmarks
// share one timing helper, while the transcriber benchmark splits its time by watching stage names
// in the progress callback.
constexpr double AUDIO_SECONDS = 600.0;

// Wraps text in single quotes for the shell; an inner quote closes the string, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<float> speak(const std::string& voice, const std::string& speed, const std::string& pitch,
                         const std::string& text) {
  // Raw output has no header, so the pipe can be read as plain 16-bit samples; -D turns off
  // dithering, which would add random noise to the clips.
  const std::string command = "espeak-ng -v " + quote(voice) + " -s " + quote(speed) + " -p " + quote(pitch) +
                              " -a 100 --stdout " + quote(text) +
                              " 2>/dev/null | sox -D -t wav - -t raw -r 16000 -e signed -b 16 -c 1 - 2>/dev/null";
  std::vector<float> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  int16_t buffer[4096];
  std::size_t n;
  // fread counts whole samples and returns 0 at the end of the stream. Dividing by 32768 maps
  // -32768 to -1.0 and 16384 to 0.5.
  while ((n = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<float>(buffer[i]) / 32768.0f);
  pclose(pipe);
  return out;
}

// English held-out clips with 0.6 s pauses, repeated up to 10 minutes; WAV and MP3 copies.
struct Recording {
  fs::path wav, mp3;
  // Set only by a successful encode; the paths are filled in earlier, so they don't prove that the
  // files exist.
  bool ok = false;
};

const Recording& recording() {
  static Recording r = [] {
    Recording out;
    const fs::path dir = fs::temp_directory_path() / "delvanook-file-bench";
    fs::create_directories(dir);
    out.wav = dir / "ten_minutes.wav";
    out.mp3 = dir / "ten_minutes.mp3";
    std::ifstream tsv(fs::path(DELVANOOK_SOURCE_DIR) / "tests" / "data" / "speech_model" / "heldout.tsv");
    std::vector<std::vector<float>> clips;
    std::string line;
    std::getline(tsv, line);
    while (clips.size() < 30 && std::getline(tsv, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
      if (f.size() < 11 || f[2] != "en") continue;
      auto clip = speak(f[4], f[5], f[6], f[10]);
      if (!clip.empty()) clips.push_back(std::move(clip));
    }
    // Without clips the modulo below would divide by zero; ok is still false here, which makes the
    // benchmarks skip.
    if (clips.empty()) return out;
    std::vector<float> audio;
    const auto total = static_cast<std::size_t>(AUDIO_SECONDS * 16000);
    for (std::size_t i = 0; audio.size() < total; ++i) {
      const auto& clip = clips[i % clips.size()];
      audio.insert(audio.end(), clip.begin(), clip.end());
      audio.insert(audio.end(), 9600, 0.0f);
    }
    // The loop ends on a whole clip plus its pause and can overshoot; cutting to 600 * 16000 =
    // 9,600,000 samples keeps the divisor of the real-time factors exact.
    audio.resize(total);
    write_wav(out.wav, audio, 16000);
    // The folder name is fixed, so -y is needed to overwrite the MP3 of an earlier run.
    const std::string encode =
        "ffmpeg -v error -y -i " + quote(out.wav.string()) + " -c:a libmp3lame -b:a 64k " + quote(out.mp3.string());
    out.ok = std::system(encode.c_str()) == 0;
    return out;
  }();
  return r;
}

void decode_file(benchmark::State& state, const fs::path& path) {
  if (!recording().ok) {
    state.SkipWithError("needs espeak-ng, sox and ffmpeg");
    return;
  }
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    const auto samples = decode_audio_file(path);
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    benchmark::DoNotOptimize(samples.data());
  }
  // Mean decode time over audio length: 9 s summed over 3 iterations is 3 s each, giving 0.005.
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / AUDIO_SECONDS;
}

void BM_DecodeMp3TenMinutes(benchmark::State& state) { decode_file(state, recording().mp3); }
void BM_DecodeWavTenMinutes(benchmark::State& state) { decode_file(state, recording().wav); }

// The whole file transcriber as the application runs it without a diarizer.
void BM_FileTranscriberTenMinutes(benchmark::State& state) {
  if (!recording().ok) {
    state.SkipWithError("needs espeak-ng, sox and ffmpeg");
    return;
  }
  TranscriberOptions o;
  o.model_size = (fs::path(DELVANOOK_SOURCE_DIR) / "tests" / "data" / "speech_model" / "tiny-int8").string();
  o.device = Device::cpu;
  o.logical_processors = 2;
  auto whisper = std::make_shared<Transcriber>(o);
  // Loading the model before the loop keeps it out of the stage times.
  if (!whisper->load_model().ok()) {
    state.SkipWithError("the trained model did not load");
    return;
  }
  FileTranscriberFunctions f;
  f.decode = [](const fs::path& p, const std::function<void(double)>& progress) { return decode_audio_file(p, progress); };
  f.transcribe = [whisper](std::span<const float> audio) {
    return whisper->transcribe_with_mode(audio, LanguageMode::en, std::nullopt, false).text;
  };
  double stage_seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    // Starts empty, so time before the first reported stage matches no slot and is discarded.
    std::string stage;
    auto mark = clock_type::now();
    auto result = FileTranscriber(f).transcribe_file(recording().mp3, [&](const std::string& s, double) {
      // Repeated progress within a stage must leave the mark alone, or only the time since the
      // latest report would be counted.
      if (s == stage) return;
      const auto now = clock_type::now();
      // The elapsed time belongs to the stage that is ending, so the old name picks the slot
      // before it is replaced.
      const int i = stage == "loading" ? 0 : stage == "diarising" ? 1 : stage == "transcribing" ? 2 : -1;
      if (i >= 0) stage_seconds[i] += std::chrono::duration<double>(now - mark).count();
      stage = s;
      mark = now;
    });
    // No later stage change closes the final span, so it is added to recognition after the call
    // returns.
    stage_seconds[2] += std::chrono::duration<double>(clock_type::now() - mark).count();
    if (!result.ok()) {
      state.SkipWithError(result.message().c_str());
      return;
    }
  }
  // Total audio processed over the iterations: with one iteration n is 600, and 30 s of
  // recognition gives 0.05.
  const double n = static_cast<double>(state.iterations()) * AUDIO_SECONDS;
  state.counters["rtf_decode"] = stage_seconds[0] / n;
  state.counters["rtf_diarize"] = stage_seconds[1] / n;
  state.counters["rtf_recognize"] = stage_seconds[2] / n;
  state.counters["rtf"] = (stage_seconds[0] + stage_seconds[1] + stage_seconds[2]) / n;
}

BENCHMARK(BM_DecodeMp3TenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeWavTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileTranscriberTenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
