#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/asr/recognizer.h"
#include "core/audio/audio_chunk.h"
#include "core/audio/audio_source.h"
#include "core/audio/chunk_diarizer.h"
#include "core/audio/silero_vad.h"

namespace delvanook {

// System audio format of the pipeline.
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr const char* DTYPE = "float32";
// Chunker frame length, ms (480 samples).
inline constexpr int FRAME_DURATION_MS = 30;
inline constexpr std::size_t FRAME_SAMPLES = SAMPLE_RATE * FRAME_DURATION_MS / 1000;
// Audio of the previous chunk recognised again in front of the next one, samples (1.5 s).
inline constexpr std::size_t OVERLAP_SAMPLES = SAMPLE_RATE * 3 / 2;
// Capacity of the ring between the capture thread and the frame thread, samples (about 4 s).
inline constexpr std::size_t CAPTURE_RING_SAMPLES = std::size_t{1} << 16;

// (speaker id or absent, chunk text without label, live text, language probability, mean log-probability).
using ChunkTranscribedCallback = std::function<void(std::optional<int> speaker_id, const std::string& chunk_text,
                                                    const std::string& full_text, double lang_prob,
                                                    double avg_logprob)>;
// The whole live text after each accepted chunk.
using PartialResultCallback = std::function<void(const std::string& full_text)>;

// Construction parameters of StreamingPipeline.
struct StreamingPipelineOptions {
  // Called with the whole live text after each accepted chunk (worker thread).
  PartialResultCallback on_partial_result;
  // Called per accepted chunk (worker thread); must not call stop().
  ChunkTranscribedCallback on_chunk_transcribed;
  // Which languages the chunks may be in.
  LanguageMode language_mode = LanguageMode::auto_detect;
  // Terms passed to every recognition.
  std::vector<std::string> custom_vocabulary;
  // RMS level for the energy chunker (only used when the neural one is unavailable).
  double silence_threshold = 0.01;
  // Silence that closes a chunk, ms.
  int min_silence_ms = 200;
  // Shorter chunks are not recognised live, ms.
  int min_chunk_ms = 500;
  // Input device index; absent means the default microphone.
  std::optional<int> device;
  // Makes the capture of each take from `device`; without it start() fails.
  AudioSourceFactory make_source;
  // Capture and chunk but recognise nothing (no worker).
  bool record_only = false;
  // Live speaker labelling; absent means none.
  std::shared_ptr<ChunkDiarizer> diarization;
  // Default for the speaker-labelled re-transcription at finalisation.
  bool finalize_retranscribe = true;
  // Where the neural chunker's model is found (threshold and silence are set by the pipeline).
  SileroVADOptions silero;
  // Makes the chunker instead of the neural one (tests); a throw falls back to the energy chunker.
  std::function<std::unique_ptr<VoiceChunker>()> make_chunker;
  // How long stop() waits for the worker to finish pending chunks, seconds.
  double stop_timeout_sec = 30.0;
  // Longest take in seconds; 0 or less records without a limit. Audio past the limit is
  // dropped.
  double max_duration_sec = 0.0;
  // Called once per take when it reaches max_duration_sec (frame thread); must not call stop().
  std::function<void()> on_max_duration;
};

// One accepted chunk, kept for the speaker-labelled finalisation and get_committed_end_ts.
struct ChunkRecord {
  // Recognised text after overlap removal, without label.
  std::string text;
  // The diarization layer's voice embedding of the chunk, or absent.
  std::optional<std::vector<float>> embedding;
  // Speaker id given live, or absent.
  std::optional<int> online_speaker;
  // Seconds from recording start.
  double start_ts = 0.0;
  // start_ts + duration_sec.
  double end_ts = 0.0;
  // Chunk length, seconds.
  double duration_sec = 0.0;
};

// What stop() hands back.
struct PipelineResult {
  // The whole recording, 16 kHz mono (empty when nothing was captured).
  std::vector<float> audio;
  // The display texts joined by "\n" with diarization, by " " without.
  std::string partial_text;
  // Per-chunk language records (mode "ru+en" only).
  std::vector<SegmentInfo> segments;
};

// One push-to-talk recording: captures the microphone, keeps the whole take,
// cuts it into utterance chunks and recognises each on a worker thread with
// 1.5 s of overlap, so that live text is ready while the user speaks.
// A new object is made for every recording.
// Threads: the source's capture thread only writes 16 kHz samples into a
// lock-free ring; a frame thread drains the ring, keeps the take and runs the
// chunker (voice-activity inference included); a worker thread recognises the
// chunks, so a slow recognition never holds up chunking or capture.
// Thread-safety: start() and stop() belong to one controlling thread (the
// caller serialises them under its pipeline lock); the getters may be called
// from any thread at any time. Callbacks run on the worker thread.
class StreamingPipeline {
 public:
  // Never throws for a missing neural model: it falls back to the energy chunker.
  StreamingPipeline(std::shared_ptr<Recognizer> transcriber, StreamingPipelineOptions options = {});
  // Stops a running capture (discarding its result) and releases the worker.
  ~StreamingPipeline();
  StreamingPipeline(const StreamingPipeline&) = delete;
  StreamingPipeline& operator=(const StreamingPipeline&) = delete;

  // True when capture began; false when already running or no stream opened.
  bool start();
  // Ends the take: the whole recording, the live text and the language records.
  PipelineResult stop();

  std::string get_current_text() const;
  // Everything captured so far (empty before the first buffer and after stop).
  std::vector<float> get_current_audio() const;
  // Waits until every sample the source has written so far has been taken in
  // and passed through the chunker; false on timeout. Returns at once when not running.
  bool wait_until_drained(double timeout_sec = 10.0) const;
  // Where the utterance being collected began, seconds; absent when none is
  // being collected or the chunker cannot tell.
  std::optional<double> get_active_speech_start_ts() const;
  // End of the last chunk record, seconds; 0.0 without records.
  double get_committed_end_ts() const;
  bool is_running() const;
  // Chunk records of the take (kept after stop until the next start).
  std::vector<ChunkRecord> chunk_records() const;
  // The take's speaker-labelled text ("[Speaker n]: …" lines joined by "\n") or absent when no
  // better labelling is available. `full_audio` is what stop() returned (empty: the current
  // audio); `retranscribe` absent means the finalize_retranscribe option. Call after stop().
  std::optional<std::string> get_reclustered_text(const std::vector<float>& full_audio = {},
                                                  std::optional<bool> retranscribe = std::nullopt) const;
  // True while the neural chunker is in use (false after a fallback to energy).
  bool using_neural_vad() const;
  const StreamingPipelineOptions& options() const;

  struct State;  // shared with the frame thread and the worker

 private:
  void stop_frame_thread();

  std::shared_ptr<State> state_;
  std::thread frame_thread_;
  std::thread worker_;
};

}  // namespace delvanook
