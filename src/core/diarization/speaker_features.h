#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Feature front ends of the speaker-embedding models: the Kaldi-style log-mel filter bank of the
// 256-value embedders and the normalised log-mel features of the 192-value ones.
//
// Thread-safety: pure functions; the filter banks are built once per process (thread-safe
// static initialisation) and only read afterwards.

namespace delvanook {

// A frames × bins matrix stored row by row.
struct FeatureMatrix {
  std::size_t frames = 0;
  std::size_t bins = 0;
  std::vector<float> values;

  float at(std::size_t frame, std::size_t bin) const { return values[frame * bins + bin]; }
};

// Options of the Kaldi-style filter bank.
struct KaldiFbankOptions {
  // Sample rate of the audio, Hz.
  int sample_rate = 16000;
  // Mel bins.
  int n_mels = 80;
  // Window length, ms.
  double win_ms = 25.0;
  // Hop between frames, ms.
  double hop_ms = 10.0;
  // Pre-emphasis coefficient inside each frame.
  float preemphasis = 0.97f;
  // FFT length, samples.
  int n_fft = 512;
  // Subtract every bin's mean over the clip.
  bool apply_cmn = true;
};

// 80-bin log-mel filter bank of audio in [−1, 1] (scaled to the 16-bit range first); frames of
// 25 ms every 10 ms without padding, so a clip shorter than one window gives no frames.
FeatureMatrix kaldi_fbank(std::span<const float> audio, const KaldiFbankOptions& options = {});

// Normalised log-mel features for the 192-value embedders.
struct TitanetFeatures {
  // 80 rows (mel bins) × `padded_frames` columns, row by row: the model's [1, 80, T] input.
  std::vector<float> values;
  // Columns after padding to a multiple of 16.
  std::size_t padded_frames = 0;
  // Frames before padding (0 for a clip shorter than 400 samples).
  std::size_t frames = 0;
};

TitanetFeatures nemo_titanet_features(std::span<const float> audio);

}  // namespace delvanook
