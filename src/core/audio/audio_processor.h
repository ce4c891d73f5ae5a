#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

namespace delvanook {

struct AudioProcessorOptions {
  // Sample rate of the audio handed to process(), Hz.
  int sample_rate = 16000;
  // false makes process() return its input untouched.
  bool enabled = true;
  // Speech-aware gain towards auto_gain_target_rms.
  bool normalize = true;
  // Trim silence at both ends.
  bool trim_silence = true;
  // Second-order Butterworth high-pass at high_pass_cutoff.
  bool high_pass_filter = true;
  // High-pass corner frequency, Hz.
  double high_pass_cutoff = 80.0;
  // Stationary spectral noise reduction.
  bool denoise = false;
  // Target RMS of the speech frames (0.1 = -20 dBFS).
  double auto_gain_target_rms = 0.1;
  // Gain ceiling, dB (30 dB is a factor of about 31.6).
  double auto_gain_max_db = 30.0;
};

// Result of one process() call.
struct ProcessedAudio {
  // The processed samples (16 kHz mono float32 when the input was).
  std::vector<float> audio;
  // Gain applied by the gain step of this call, dB (0.0 when it changed nothing or did not run).
  double applied_gain_db = 0.0;
};

// Conditions a whole dictation before the final recognition pass: speech-aware
// gain, 80 Hz high-pass, pre-emphasis, optional denoise, silence trimming.
// Thread-safe: process() works on a snapshot of the options, so overlapping
// calls and option changes from the settings window do not interfere. Each call
// returns its own applied gain; last_applied_gain_db() is only the value of the
// most recently finished call.
class AudioProcessor {
 public:
  explicit AudioProcessor(AudioProcessorOptions options = {});

  // Processes a copy of `audio`. Never throws: when a step fails, the input is
  // returned unprocessed with a warning.
  ProcessedAudio process(std::span<const float> audio) const;

  AudioProcessorOptions options() const;
  void set_options(const AudioProcessorOptions& options);
  void set_enabled(bool enabled);
  void set_auto_gain_max_db(double max_db);

  // Gain in dB applied by the most recently finished process() call.
  double last_applied_gain_db() const { return last_applied_gain_db_.load(); }

  // samples / sample_rate x 1000.
  double get_duration_ms(std::span<const float> audio) const;
  // Root mean square; 0.0 for an empty signal.
  static double get_rms(std::span<const float> audio);
  // Largest absolute sample; 0.0 for an empty signal.
  static double get_peak(std::span<const float> audio);

 private:
  mutable std::mutex mutex_;
  AudioProcessorOptions options_;
  mutable std::atomic<double> last_applied_gain_db_{0.0};
};

// Speech-aware gain, in place. Returns the applied gain in dB.
double apply_speech_gain(std::span<float> audio, int sample_rate, double target_rms, double max_db);

// Trims silence below 0.01 at both ends, keeping 800 samples of margin and at
// least 1600 samples around the loud part (fewer only at the recording's edges).
std::vector<float> trim_silence(std::span<const float> audio);

}  // namespace delvanook
