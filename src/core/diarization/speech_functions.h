#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/chunk_diarizer.h"

// The plain functions the application hands to the meeting recorder and the file transcriber, so
// that neither depends on a recogniser or a diarizer type. Each takes mono 16 kHz float audio and
// is called from the component's worker thread; implementations must be thread-safe.

namespace delvanook {

// The local user in a dual-track meeting; never produced by diarization.
inline constexpr int SELF_SPEAKER_ID = -1;

// Audio → recognised text (may throw; callers turn an exception into empty text).
using TranscribeFn = std::function<std::string(std::span<const float>)>;
// Audio → speaker turns, sorted by start, speaker numbers dense from 0 (may throw).
using DiarizeFullAudioFn = std::function<std::vector<DiarizedSegment>(std::span<const float>)>;
// Audio → speaker embedding, or absent when none can be computed (may throw).
using ExtractEmbeddingFn = std::function<std::optional<std::vector<float>>(std::span<const float>)>;

}  // namespace delvanook
