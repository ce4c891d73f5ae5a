// Loads a model folder and a 16 kHz WAV file and prints, as JSON, the ranked
// languages and the greedy and beam-5 decodings of the first 30 s window.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/command_line.h"
#include "common/wav_file.h"
#include "engine/whisper/decoding.h"
#include "engine/whisper/features.h"
#include "engine/whisper/whisper_model.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: delvanook_whisper_cli MODEL_DIR AUDIO.wav [--threads N] [--compute-type TYPE]\n"
               "                             [--language CODE] [--timestamps] [--max-length N]\n");
}

// The decoder also stops at its own number of positions.
constexpr long long MAX_LENGTH_LIMIT = 4096;
constexpr long long MAX_THREADS = 256;

}  // namespace

// Options are parsed before the model is loaded, so a bad command line exits with 2 early, while
// exceptions from the later work exit with 1. The audio is encoded once, and language detection
// and both searches share the same cross state. The JSON is written only at the end, so a run that
// fails earlier prints nothing to stdout.
int main(int argc, char** argv) {
  using namespace delvanook;
  if (argc < 3) {
    usage();
    return 2;
  }
  WhisperLoadOptions load_options;
  std::string language;
  bool timestamps = false;
  int max_length = 448;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and advances i, so the loop does not parse the value as an option;
    // call it once per option. It exits directly because a return would only leave the lambda.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // The value of a numeric option, or exit code 2 with a message naming it.
    auto number = [&](long long min, long long max) -> int {
      const std::string text = value();
      const auto parsed = parse_int_option(arg, text, min, max);
      if (!parsed.ok()) {
        std::fprintf(stderr, "error: %s\n", parsed.message().c_str());
        usage();
        std::exit(2);
      }
      // The upper limits passed in, 256 and 4096, fit an int; a new numeric option must keep its
      // limit in that range too.
      return static_cast<int>(*parsed);
    };
    if (arg == "--threads")
      load_options.cpu_threads = number(1, MAX_THREADS);
    else if (arg == "--compute-type") {
      const auto type = parse_compute_type(value());
      if (!type) {
        usage();
        return 2;
      }
      load_options.compute_type = *type;
    }
    else if (arg == "--language")
      language = value();
    else if (arg == "--timestamps")
      timestamps = true;
    else if (arg == "--max-length")
      max_length = number(1, MAX_LENGTH_LIMIT);
    else {
      usage();
      return 2;
    }
  }
  try {
    const auto model = WhisperModel::load(argv[1], load_options);
    const auto audio = read_wav(argv[2]);
    // Nothing here resamples, so a file at another rate is rejected before its features are
    // computed.
    if (audio.sample_rate != model->preprocessor().sampling_rate)
      throw std::runtime_error("the WAV file must be sampled at " +
                               std::to_string(model->preprocessor().sampling_rate) + " Hz");
    const auto mel = window_features(audio.samples.data(), audio.samples.size(),
                                     static_cast<std::size_t>(model->preprocessor().n_samples), model->mel_options());
    const auto encoded = model->encode(mel);
    const auto cross = model->prepare_cross(encoded);
    const auto& tok = model->tokenizer();

    nlohmann::ordered_json out;
    out["model"] = argv[1];
    out["audio"] = argv[2];
    out["threads"] = load_options.cpu_threads;
    // A model without language ids skips detection, and its prompt then has no language token
    // unless --language is given.
    if (!model->config().lang_ids.empty()) {
      const auto ranked = detect_language(*model, cross);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& lp : ranked)
        list.push_back({lp.language, lp.probability});
      out["languages"] = list;
      // Detection runs and is reported even with --language; the top ranked language is used only
      // when none was given.
      if (language.empty())
        language = ranked.front().language;
    }
    // The order of the prompt is start token, language, transcribe, no-timestamps. Transcribe and
    // no-timestamps are left out when the tokenizer has no such token, and --timestamps also drops
    // the last one.
    std::vector<int> prompt{tok.sot()};
    if (!language.empty()) {
      const auto id = tok.language_token(language);
      // The code can only be checked once the tokenizer is loaded, so an unknown one exits with 1
      // rather than the usage code 2.
      if (!id)
        throw std::runtime_error("unknown language '" + language + "'");
      prompt.push_back(*id);
    }
    if (tok.transcribe())
      prompt.push_back(*tok.transcribe());
    if (!timestamps && tok.no_timestamps())
      prompt.push_back(*tok.no_timestamps());
    out["prompt"] = prompt;
    // Both searches get the same prompt and length limit, so only the beam size differs between
    // the two entries.
    for (const int beam : {1, 5}) {
      SearchOptions options;
      options.beam_size = beam;
      options.max_length = max_length;
      const auto result = generate(*model, cross, prompt, options);
      const auto& best = result.hypotheses.front();
      // Starting from an explicit array makes an empty result print as [] instead of null.
      nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
      for (const int id : best.ids)
        tokens.push_back(tok.token(id));
      nlohmann::ordered_json entry;
      entry["sequence_ids"] = best.ids;
      entry["sequence_tokens"] = tokens;
      entry["text"] = tok.decode(best.ids);
      entry["score"] = best.score;
      entry["no_speech_prob"] = result.no_speech_prob;
      out[beam == 1 ? "greedy" : "beam5"] = entry;
    }
    std::cout << out.dump(2) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
