/*
 * Copies a mono recording into interleaved output blocks, with the shared position marking where
 * the next call resumes.
 */
#include "infra/audio/audio_output.h"

#include <algorithm>

namespace delvanook {

bool OutputCursor::fill(float* out, std::size_t frames, int channels) noexcept {
  const std::size_t ch = static_cast<std::size_t>(std::max(1, channels));
  const std::size_t at = position_.load(std::memory_order_relaxed);
  // With 10 samples left and 64 frames asked for, `take` is 10 and the other 54 frames become
  // silence.
  const std::size_t take = at < samples_.size() ? std::min(frames, samples_.size() - at) : 0;
  for (std::size_t i = 0; i < take; ++i)
    for (std::size_t c = 0; c < ch; ++c) out[i * ch + c] = samples_[at + i];
  std::fill(out + take * ch, out + frames * ch, 0.0f);
  position_.store(at + take, std::memory_order_release);
  return take > 0;
}

}  // namespace delvanook
