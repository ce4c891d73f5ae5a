#include "engine/whisper/model_folder.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/model_file.h"

namespace delvanook {

namespace {

nlohmann::json parse_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw WhisperError(fmt::format("{}: no such file or cannot be opened", path.string()), ErrorKind::not_found);
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw WhisperError(fmt::format("{}: not valid JSON: {}", path.string(), e.what()));
  }
}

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
  auto read_int = [&](const char* key, int& field) {
    if (!json.contains(key) || json[key].is_null())
      return;
    if (!json[key].is_number_integer() || json[key].get<int64_t>() <= 0)
      throw WhisperError(fmt::format("{}: '{}' should be a positive integer", path.string(), key));
    field = json[key].get<int>();
  };
  read_int("feature_size", config.feature_size);
  read_int("sampling_rate", config.sampling_rate);
  read_int("n_fft", config.n_fft);
  read_int("hop_length", config.hop_length);
  read_int("chunk_length", config.chunk_length);
  const bool has_samples = json.contains("n_samples");
  const bool has_frames = json.contains("nb_max_frames");
  read_int("n_samples", config.n_samples);
  read_int("nb_max_frames", config.nb_max_frames);
  if (!has_samples)
    config.n_samples = config.chunk_length * config.sampling_rate;
  if (!has_frames)
    config.nb_max_frames = config.n_samples / config.hop_length;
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
      if (!item.is_string())
        throw WhisperError(fmt::format("{}: entry {} is not a string", path.string(), tokens.size()));
      tokens.push_back(item.get<std::string>());
    }
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      throw WhisperError(fmt::format("{}: no such file or cannot be opened", path.string()), ErrorKind::not_found);
    std::string line;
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
