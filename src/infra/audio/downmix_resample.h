#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "infra/audio/audio_devices.h"

namespace delvanook {

// The one conversion point from device formats to the system format: integer
// samples are scaled (int16 by 1/32768, int32 by 1/2147483648), channels are
// averaged, and a rate other than `target_sr` is resampled with a band-limited
// resampler to round(n x target_sr / src_sr) samples (ties to even). A buffer
// that has, or would resample to, a single sample stays at its source rate.
// The result then gets `gain` (the platform's capture gain, see
// CaptureRules::capture_gain). Returns a flat array (the single column). Each
// call is independent: use CaptureConverter to convert a stream buffer by
// buffer. Thread-safe.
std::vector<float> downmix_resample(const CaptureBlock& block, int src_sr, int target_sr = 16000,
                                    CaptureGain gain = {});
// The same for a flat mono float32 signal.
std::vector<float> downmix_resample(std::span<const float> mono, int src_sr, int target_sr = 16000,
                                    CaptureGain gain = {});

// Converts one capture stream to the system format buffer by buffer, keeping the
// resampler's state across buffers so that block edges leave no artefacts. Apart
// from growing to the largest block seen, it allocates nothing after
// configure(), which makes it usable inside an audio callback.
// Not thread-safe: one stream (one callback thread) per converter.
class CaptureConverter {
 public:
  explicit CaptureConverter(int target_sr = 16000, CaptureGain gain = {});
  ~CaptureConverter();
  CaptureConverter(const CaptureConverter&) = delete;
  CaptureConverter& operator=(const CaptureConverter&) = delete;

  // Prepares for a source rate and a block size hint (frames); drops any state.
  void configure(int src_sr, std::size_t max_block_frames = 4096);
  // Converts one block. The span stays valid until the next call. A block at
  // another rate than configured reconfigures first (allocating once).
  std::span<const float> convert(const CaptureBlock& block);
  // Returns the samples still held inside the resampler (end of the stream).
  std::span<const float> flush();
  int src_sr() const { return src_sr_; }

 private:
  struct Soxr;
  int target_sr_;
  CaptureGain gain_;
  int src_sr_ = 0;
  std::unique_ptr<Soxr> soxr_;
  std::vector<float> mono_;
  std::vector<float> out_;
};

}  // namespace delvanook
