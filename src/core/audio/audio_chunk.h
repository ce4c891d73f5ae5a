#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace delvanook {

// One utterance piece ready for recognition.
struct AudioChunk {
  // 16 kHz mono samples, including the leading pre-speech padding.
  std::vector<float> audio;
  // 0 when created by a chunker; the pipeline numbers chunks 0, 1, 2, ...
  int chunk_id = 0;
  // True for the piece returned by flush() at the end of a recording.
  bool is_final = false;
  // Position of the piece's first sample in the whole recording (set by the pipeline).
  std::int64_t offset_samples = 0;
};

// One recognised chunk kept for the final hints-based re-transcription ("ru+en").
// Mutable: the finalisation may overwrite `language` by majority vote.
struct SegmentInfo {
  // Copy of the chunk's audio, without the overlap prefix.
  std::vector<float> audio;
  // Language chosen for the chunk ("ru", "en", or another code).
  std::string language;
  // The chunk's recognised text.
  std::string text;
  // The chunk's number.
  int chunk_id = 0;
  // The engine's probability for the detected language.
  double lang_prob = 0.0;
};

// A voice-activity chunker: cuts a stream of frames into utterance pieces.
// Not thread-safe: one feeding thread at a time (the pipeline calls process_frame
// on the audio thread and flush/reset only while no stream is running).
class VoiceChunker {
 public:
  virtual ~VoiceChunker() = default;
  // Feeds one frame; returns a piece when one has just ended.
  virtual std::optional<AudioChunk> process_frame(std::span<const float> frame) = 0;
  // The piece still being collected (is_final true), or nothing.
  virtual std::optional<AudioChunk> flush() = 0;
  // Clears all state for a new recording.
  virtual void reset() = 0;
  // Samples held in the utterance now being collected (0 between utterances),
  // or absent when this chunker cannot tell.
  virtual std::optional<std::size_t> active_buffer_samples() const { return std::nullopt; }
  // Samples fed but not yet judged (held until a whole model window is there).
  virtual std::size_t pending_samples() const { return 0; }
};

}  // namespace delvanook
