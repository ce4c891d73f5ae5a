#pragma once

#include <optional>
#include <span>
#include <vector>

namespace delvanook {

// One speaker turn: seconds from the start of the audio concerned and a dense
// speaker number from 0.
struct DiarizedSegment {
  // Start, seconds.
  double start_sec = 0.0;
  // End, seconds.
  double end_sec = 0.0;
  // Speaker number.
  int speaker_id = 0;

  bool operator==(const DiarizedSegment&) const = default;
};

// What the streaming pipeline needs of the live diarization layer.
// Thread-safety: implementations are called from the pipeline worker while other
// components may use the same layer, so they must tolerate concurrent calls.
class ChunkDiarizer {
 public:
  virtual ~ChunkDiarizer() = default;
  // Forgets the speakers of the previous recording.
  virtual void reset() = 0;
  // Speaker turns inside one chunk (times relative to the chunk plus
  // chunk_offset_sec); empty when the layer cannot tell.
  virtual std::vector<DiarizedSegment> assign_speakers_to_chunk(std::span<const float> audio,
                                                                double chunk_offset_sec = 0.0) = 0;
  // The chunk's voice embedding without touching the clustering state, or absent.
  virtual std::optional<std::vector<float>> embed_chunk(std::span<const float> audio) = 0;
  // Speaker turns of a whole 16 kHz recording, speakers numbered by first appearance; empty
  // when the layer cannot diarize whole recordings.
  virtual std::vector<DiarizedSegment> diarize_full_audio(std::span<const float> audio) { return {}; }
  // One speaker label per chunk embedding, chosen offline; empty when the layer cannot.
  virtual std::vector<int> recluster(const std::vector<std::vector<float>>& embeddings) { return {}; }
};

}  // namespace delvanook
