// Runs the voice-activity chunker over a 16 kHz WAV file in 30 ms frames, as
// the dictation pipeline does, and prints one JSON line per chunk:
//   {"start": 0.384, "end": 2.976}
// Usage: delvanook_vad_chunks [--energy] [--threshold X] [--silence-threshold X]
//                             [--min-silence-ms N] [--model PATH] file.wav
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/command_line.h"
#include "common/wav_file.h"
#include "core/audio/silero_vad.h"
#include "core/audio/voice_activity_detector.h"

namespace {

// Limit that whole() hands to parse_int_option as the maximum, one minute. It keeps an accepted
// value far inside the range of int, to which whole() narrows the result.
constexpr long long MAX_MIN_SILENCE_MS = 60000;

// Writes to stderr so that stdout carries nothing but the JSON lines, and returns the exit code so
// that callers can write "return usage()".
int usage() {
  std::cerr << "usage: delvanook_vad_chunks [--energy] [--threshold X] [--silence-threshold X]\n"
               "                            [--min-silence-ms N] [--model PATH] file.wav\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace delvanook;
  bool energy = false;
  SileroVADOptions silero;
  VoiceActivityDetectorOptions rms;
  std::string file;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // A missing value or a bad number ends the run with exit code 2 and a message naming
      // the option.
      std::string bad_value;
      // Takes the next argument by advancing i, so the loop does not see it again as an option. It
      // cannot end main itself, so at the end of the list it leaves a message in bad_value.
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          bad_value = arg + " needs a value";
          return {};
        }
        return argv[++i];
      };
      const auto decimal = [&](double min, double max) {
        const std::string text = value();
        const auto parsed = parse_number_option(arg, text, min, max);
        // The first message wins: "needs a value" is not replaced by the parser's complaint about
        // the empty text that value() returned.
        if (!parsed.ok() && bad_value.empty())
          bad_value = parsed.message();
        return parsed.value_or(0.0);
      };
      const auto whole = [&](long long min, long long max) {
        const std::string text = value();
        const auto parsed = parse_int_option(arg, text, min, max);
        if (!parsed.ok() && bad_value.empty())
          bad_value = parsed.message();
        return static_cast<int>(parsed.value_or(0));
      };
      if (arg == "--energy") {
        energy = true;
      } else if (arg == "--threshold") {
        silero.threshold = decimal(0.0, 1.0);
      } else if (arg == "--silence-threshold") {
        rms.silence_threshold = decimal(0.0, 1.0);
      } else if (arg == "--min-silence-ms") {
        // Sets both option structs, because --energy may still follow on the command line.
        silero.min_silence_ms = rms.min_silence_ms = whole(0, MAX_MIN_SILENCE_MS);
      } else if (arg == "--model") {
        silero.model_path = value();
      } else if (arg == "-h" || arg == "--help") {
        return usage();
      } else if (!arg.empty() && arg[0] == '-') {
        std::cerr << "unknown option " << arg << "\n";
        return usage();
      } else {
        file = arg;
      }
      // Checked after the whole chain, since the lambdas above can only record an error.
      if (!bad_value.empty()) {
        std::cerr << "error: " << bad_value << "\n";
        return usage();
      }
    }
    if (file.empty())
      return usage();

    const WavAudio wav = read_wav(file);
    if (wav.sample_rate != 16000) {
      std::cerr << file << ": sample rate " << wav.sample_rate << " Hz, expected 16000\n";
      return 1;
    }
    std::unique_ptr<VoiceChunker> chunker;
    if (energy)
      chunker = std::make_unique<VoiceActivityDetector>(rms);
    else
      chunker = std::make_unique<SileroVAD>(silero);

    constexpr std::size_t FRAME = 480;
    std::size_t fed = 0;
    const auto print = [&](const AudioChunk& chunk) {
      // Positions are counted back from the samples fed. With fed = 48000 and 384 pending, end is
      // 47616 (2.976 s); a chunk of 41472 samples then starts at 6144 (0.384 s).
      const std::size_t end = fed - chunker->pending_samples();
      const std::size_t start = end - chunk.audio.size();
      nlohmann::ordered_json line;
      line["start"] = static_cast<double>(start) / 16000.0;
      line["end"] = static_cast<double>(end) / 16000.0;
      if (chunk.is_final)
        line["final"] = true;
      std::cout << line.dump() << "\n";
    };
    // The last partial frame is left out, as a capture stream would never deliver it to the chunker.
    for (std::size_t pos = 0; pos + FRAME <= wav.samples.size(); pos += FRAME) {
      // Raised before the call, because print reads fed for a chunk that this very frame closes.
      fed += FRAME;
      if (auto chunk = chunker->process_frame(std::span<const float>(wav.samples.data() + pos, FRAME)))
        print(*chunk);
    }
    // The file may end in the middle of speech; flushing hands out what the chunker still
    // collects.
    if (auto chunk = chunker->flush())
      print(*chunk);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
