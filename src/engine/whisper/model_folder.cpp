/*
 * Turns the files of a model folder into plain structs and a token list, refusing content the
 * engine could not use. The two config readers share one JSON parser and treat a missing file as
 * "use the defaults", while the vocabulary functions treat a missing file as an error.
 * Preprocessor values are checked in dependency order, since later limits and expected values are
 * computed from earlier fields. Failures these checks detect are thrown as WhisperError with the
 * path in the text, so a caller can show the message as it stands.
 */
#include "engine/whisper/model_folder.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/model_file.h"

namespace delvanook {

namespace {

// Bounds of preprocessor_config.json. The audio of the whole system is 16 kHz; windows of this
// model family are at most 30 s; mel bins are 80 or 128.
constexpr int MODEL_SAMPLING_RATE = 16000;
constexpr int64_t MAX_SAMPLING_RATE = 192000;
constexpr int64_t MAX_MEL_BINS = 512;
constexpr int64_t MIN_N_FFT = 16;
constexpr int64_t MAX_N_FFT = 8192;
// Being above zero, this also keeps the n_samples / hop_length division valid.
constexpr int64_t MIN_HOP_LENGTH = 16;
constexpr int64_t MAX_CHUNK_LENGTH = 30;

nlohmann::json parse_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw WhisperError(fmt::format("{}: no such file or cannot be opened", path.string()), ErrorKind::not_found);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Library exceptions are rethrown as WhisperError so the message gains the path. An empty file
  // ends up here too, because empty text is not valid JSON.
  try {
    return nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw WhisperError(fmt::format("{}: not valid JSON: {}", path.string(), e.what()));
  }
}

// An absent or null key gives an empty list. One non-integer item rejects the whole list, so no
// partial result is returned.
std::vector<int> int_list(const nlohmann::json& json, const char* key, const std::filesystem::path& path) {
  std::vector<int> out;
  if (!json.contains(key) || json[key].is_null())
    return out;
  const auto& value = json[key];
  if (!value.is_array())
    throw WhisperError(fmt::format("{}: '{}' should be a list of integers", path.string(), key));
  for (const auto& item : value) {
    if (!item.is_number_integer())
      throw WhisperError(fmt::format("{}: '{}' should be a list of integers", path.string(), key));
    out.push_back(item.get<int>());
  }
  return out;
}

}  // namespace

WhisperConfig read_whisper_config(const std::filesystem::path& path) {
  WhisperConfig config;
  // Tested before parsing because parse_json_file throws not_found for a file it cannot open,
  // whereas here absence is allowed.
  if (!std::filesystem::exists(path))
    return config;
  const auto json = parse_json_file(path);
  if (!json.is_object())
    throw WhisperError(fmt::format("{}: should hold a JSON object", path.string()));
  config.lang_ids = int_list(json, "lang_ids", path);
  config.suppress_ids = int_list(json, "suppress_ids", path);
  config.suppress_ids_begin = int_list(json, "suppress_ids_begin", path);
  if (json.contains("alignment_heads") && !json["alignment_heads"].is_null()) {
    const auto& heads = json["alignment_heads"];
    if (!heads.is_array())
      throw WhisperError(fmt::format("{}: 'alignment_heads' should be a list of [layer, head] pairs", path.string()));
    for (const auto& pair : heads) {
      // The array and size tests must come first: indexing a non-array or a shorter array is not
      // valid, and || stops before reaching it.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
        throw WhisperError(fmt::format("{}: 'alignment_heads' should be a list of [layer, head] pairs", path.string()));
      config.alignment_heads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    }
  }
  return config;
}

PreprocessorConfig read_preprocessor_config(const std::filesystem::path& path) {
  PreprocessorConfig config;
  if (!std::filesystem::exists(path))
    return config;
  const auto json = parse_json_file(path);
  if (!json.is_object())
    throw WhisperError(fmt::format("{}: should hold a JSON object", path.string()));
  auto fail = [&](const char* key, const std::string& what) {
    throw WhisperError(fmt::format("{}: '{}' {}", path.string(), key, what));
  };
  // The value of `key` within [min, max], or `field` unchanged when the key is absent.
  auto read_int = [&](const char* key, int& field, int64_t min, int64_t max) {
    if (!json.contains(key) || json[key].is_null())
      return;
    const auto& value = json[key];
    if (!value.is_number_integer())
      fail(key, fmt::format("should be an integer, not {}", value.dump()));
    // Tells -1 from a huge unsigned value: read as uint64_t, -1 would wrap to 2^64 - 1, and read
    // as int64_t, a value above 2^63 - 1 would look negative.
    const bool negative = !value.is_number_unsigned() && value.get<int64_t>() < 0;
    if (negative || value.get<uint64_t>() < static_cast<uint64_t>(min) || value.get<uint64_t>() > static_cast<uint64_t>(max))
      fail(key, fmt::format("is {}, outside {}..{}", value.dump(), min, max));
    field = static_cast<int>(value.get<int64_t>());
  };
  read_int("feature_size", config.feature_size, 1, MAX_MEL_BINS);
  read_int("sampling_rate", config.sampling_rate, 1, MAX_SAMPLING_RATE);
  // A rate such as 44100 passes the range test above and is refused here with the clearer message.
  if (config.sampling_rate != MODEL_SAMPLING_RATE)
    fail("sampling_rate", fmt::format("is {}, but this engine is fed {} Hz audio", config.sampling_rate,
                                      MODEL_SAMPLING_RATE));
  // Read before hop_length, whose upper limit is the n_fft in effect.
  read_int("n_fft", config.n_fft, MIN_N_FFT, MAX_N_FFT);
  // A hop shorter than this only multiplies the frames (and the garbage decoded from them).
  read_int("hop_length", config.hop_length, MIN_HOP_LENGTH, config.n_fft);
  read_int("chunk_length", config.chunk_length, 1, MAX_CHUNK_LENGTH);
  // Cannot overflow: at most 30 × 16000 = 480000.
  const int n_samples = config.chunk_length * config.sampling_rate;
  // Seeded with the product so that an absent key agrees with it: chunk_length 10 alone gives
  // 160000, where the struct default of 480000 would fail the comparison below.
  config.n_samples = n_samples;
  read_int("n_samples", config.n_samples, 1, std::numeric_limits<int>::max());
  if (config.n_samples != n_samples)
    fail("n_samples", fmt::format("is {}, but chunk_length × sampling_rate is {}", config.n_samples, n_samples));
  // Whole frames only, as the division truncates: 480000 / 160 = 3000, while a hop of 7000 gives
  // 68.
  const int frames = config.n_samples / config.hop_length;
  config.nb_max_frames = frames;
  read_int("nb_max_frames", config.nb_max_frames, 1, std::numeric_limits<int>::max());
  if (config.nb_max_frames != frames)
    fail("nb_max_frames", fmt::format("is {}, but n_samples / hop_length is {}", config.nb_max_frames, frames));
  return config;
}

std::vector<std::string> read_vocabulary(const std::filesystem::path& path) {
  std::vector<std::string> tokens;
  if (path.extension() == ".json") {
    const auto json = parse_json_file(path);
    if (!json.is_array())
      throw WhisperError(fmt::format("{}: should hold a JSON list of tokens", path.string()));
    tokens.reserve(json.size());
    for (const auto& item : json) {
      // tokens.size() is the index of the offending entry, since each earlier entry has been
      // pushed.
      if (!item.is_string())
        throw WhisperError(fmt::format("{}: entry {} is not a string", path.string(), tokens.size()));
      tokens.push_back(item.get<std::string>());
    }
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      throw WhisperError(fmt::format("{}: no such file or cannot be opened", path.string()), ErrorKind::not_found);
    std::string line;
    // Blank lines are kept as empty tokens, so every token's index matches its line. The binary
    // mode leaves the '\r' of CRLF files in place, hence the trim.
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      tokens.push_back(line);
    }
  }
  if (tokens.empty())
    throw WhisperError(fmt::format("{}: the vocabulary is empty", path.string()));
  return tokens;
}

std::filesystem::path find_vocabulary(const std::filesystem::path& folder) {
  for (const char* name : {"vocabulary.json", "vocabulary.txt"}) {
    auto path = folder / name;
    if (std::filesystem::exists(path))
      return path;
  }
  throw WhisperError(fmt::format("{}: no vocabulary.json or vocabulary.txt found", folder.string()), ErrorKind::not_found);
}

}  // namespace delvanook
