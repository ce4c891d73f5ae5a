#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace delvanook {

// config.json of a Whisper model folder.
struct WhisperConfig {
  // (decoder layer, head) pairs whose cross-attention follows word timing.
  std::vector<std::pair<int, int>> alignment_heads;
  // Token ids of the languages, in the model's order.
  std::vector<int> lang_ids;
  // Ids suppressed at every step when the caller asks for the defaults.
  std::vector<int> suppress_ids;
  // Ids suppressed at the first generated position ("suppress blank").
  std::vector<int> suppress_ids_begin;
};

// preprocessor_config.json; the defaults are Whisper's when the file is absent.
struct PreprocessorConfig {
  // Mel bins (80, or 128 for large-v3 models).
  int feature_size = 80;
  // Audio sample rate, in Hz.
  int sampling_rate = 16000;
  // FFT size, in samples.
  int n_fft = 400;
  // Hop between frames, in samples.
  int hop_length = 160;
  // Length of one window, in seconds.
  int chunk_length = 30;
  // Samples in one window.
  int n_samples = 480000;
  // Frames in one window.
  int nb_max_frames = 3000;
};

// Reads config.json (throws WhisperError naming the file on damage; a missing
// file gives an empty config).
WhisperConfig read_whisper_config(const std::filesystem::path& path);
// Reads preprocessor_config.json; a missing file gives the defaults. Throws WhisperError
// naming the file and the key for an impossible value: sampling_rate other than 16000,
// feature_size outside 1..512, n_fft outside 16..8192, hop_length outside 16..n_fft,
// chunk_length outside 1..30, or n_samples and nb_max_frames that disagree with them.
PreprocessorConfig read_preprocessor_config(const std::filesystem::path& path);
// Reads vocabulary.json (a JSON list of tokens) or vocabulary.txt (one token a line).
std::vector<std::string> read_vocabulary(const std::filesystem::path& path);
// The vocabulary file of a folder: vocabulary.json, else vocabulary.txt.
// Throws WhisperError when neither exists.
std::filesystem::path find_vocabulary(const std::filesystem::path& folder);

}  // namespace delvanook
