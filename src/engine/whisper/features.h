#pragma once

#include <cstddef>
#include <vector>

namespace delvanook {

// Whisper's log-mel front end.
struct MelOptions {
  // Mel bins: 80, or 128 for large-v3 models.
  int n_mels = 80;
  // Sample rate of the input, in Hz.
  int sampling_rate = 16000;
  // FFT size and window length, in samples.
  int n_fft = 400;
  // Hop between frames, in samples.
  int hop_length = 160;
};

// A [n_mels, frames] feature matrix, row-major.
struct MelSpectrogram {
  int n_mels = 0;
  int frames = 0;
  std::vector<float> data;

  float at(int mel, int frame) const { return data[static_cast<std::size_t>(mel) * frames + frame]; }
};

// Slaney-normalised mel filter bank [n_mels, n_fft / 2 + 1] (librosa's
// default, as Whisper uses), row-major.
std::vector<float> mel_filter_bank(int n_mels, int n_fft, int sampling_rate);

// Log-mel spectrogram of `samples` followed by `padding` zero samples:
// centred frames with reflect padding, periodic Hann window, power spectrum,
// mel bank, log10 clamped at 1e-10 and at (max - 8), then (x + 4) / 4.
// Frames = (count + padding) / hop_length (the trailing frame is dropped).
// Non-finite samples count as silence. Thread-safe.
MelSpectrogram log_mel_spectrogram(const float* samples, std::size_t count, std::size_t padding,
                                   const MelOptions& options = {});

// Cuts or zero-pads the time axis to exactly `frames` frames (padding value 0,
// as Whisper pads features). Thread-safe.
MelSpectrogram pad_or_trim(const MelSpectrogram& mel, int frames);

// Features of one window: pads or cuts the audio to `window_samples`, then
// computes the log-mel spectrogram (window_samples / hop_length frames).
MelSpectrogram window_features(const float* samples, std::size_t count, std::size_t window_samples,
                               const MelOptions& options = {});

}  // namespace delvanook
