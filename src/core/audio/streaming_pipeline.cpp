/*
 * Transcribes audio while it is still being recorded. An audio source writes samples into a ring;
 * the frame thread reads them, stores them and feeds fixed frames to a voice chunker, whose pieces
 * pass through a queue to a worker thread that recognises, filters and labels them and calls back.
 * All of this lives in one shared State, which both threads co-own, so a worker stuck in its
 * recogniser can outlive the pipeline object. start() brings up the worker, the frame thread and
 * the source in that order; stop() ends the source and the frame thread before it flushes the
 * chunker and ends the worker.
 */
#include "core/audio/streaming_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/event.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "common/worker_thread.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/audio/chunk_text.h"
#include "core/audio/language_tracker.h"
#include "core/audio/speaker_relabel.h"
#include "core/audio/voice_activity_detector.h"

namespace delvanook {

namespace {

const char* LOGGER = "streaming_pipeline";
// Lines that carry recognised text go to a child of the transcript zone, so that
// crash reports never include them.
const char* TEXT_LOGGER = "transcriber.streaming_pipeline";

// Joins threads of pipelines whose worker was still busy with a stuck
// recogniser when the pipeline went away. The worker keeps the pipeline's data
// alive through shared ownership; here it is only joined once it has finished.
class AbandonedWorkers {
 public:
  // Built on first use; its destructor runs at program exit and waits there for the workers still
  // left.
  static AbandonedWorkers& instance() {
    static AbandonedWorkers workers;
    return workers;
  }
  // Finished threads are joined on each call, so the list does not keep growing with old entries.
  void add(std::thread thread, std::shared_ptr<Event> done) {
    std::lock_guard lock(mutex_);
    reap_finished();
    threads_.push_back({std::move(thread), std::move(done)});
  }
  ~AbandonedWorkers() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_)
      if (t.thread.joinable())
        t.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Event> done;
  };
  void reap_finished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The event is set as the worker's last step, so this join has next to nothing to wait for.
      if (it->done->is_set()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

}  // namespace

struct StreamingPipeline::State {
  StreamingPipelineOptions options;
  std::shared_ptr<Recognizer> transcriber;

  // Guards every field below up to the queue, as the frame thread, the worker and
  // the caller's getters all touch them.
  mutable std::recursive_mutex data_mutex;
  // Cleared by stop() only after the frame thread has ended, as on_samples throws away batches
  // once it is false.
  bool running = false;
  bool abandoned = false;  // stop() gave up waiting: the worker publishes nothing more
  std::vector<std::vector<float>> all_audio;
  // Also the clock of the take: piece offsets and the start of active speech are counted back from
  // it.
  std::int64_t captured_samples = 0;
  // The texts as shown, with speaker labels; chunk_records holds the same pieces unlabelled and is
  // filled only with diarization.
  std::vector<std::string> display_texts;
  std::vector<ChunkRecord> chunk_records;
  std::vector<SegmentInfo> segments;
  int chunk_counter = 0;

  // The chunk queue; an empty entry tells the worker to stop.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::optional<AudioChunk>> queue;

  // The hand-over from the capture thread: the source writes, the frame thread reads.
  SampleRing ring{CAPTURE_RING_SAMPLES};
  std::atomic<bool> frames_stop{false};  // the frame thread drains the ring once more and ends
  // Samples the frame thread has taken in and chunked; guarded by progress_mutex.
  mutable std::mutex progress_mutex;
  mutable std::condition_variable progress_cv;
  // Counts what was read from the ring, including samples past the duration limit, so that it can
  // be compared with ring.written().
  std::uint64_t processed_samples = 0;
  bool frames_running = false;

  // Frame thread only (and start/stop while it does not run).
  std::unique_ptr<VoiceChunker> primary_chunker;
  std::unique_ptr<VoiceChunker> energy_chunker;  // spare for an inference failure of the neural one
  // Does not own: points at the primary chunker, or at the spare after a failure.
  VoiceChunker* chunker = nullptr;
  // Set in the constructor and kept across takes, whereas neural_active turns false when a take
  // falls back and is restored by the next start().
  bool neural = false;
  std::atomic<bool> neural_active{false};
  std::vector<float> read_buffer;
  std::vector<float> frame_buffer;
  std::size_t unframed_samples = 0;  // frame_buffer samples after the frame being fed
  // Samples of the utterance being collected, published for the preview thread; -1: cannot tell.
  std::atomic<std::int64_t> active_buffer{-1};
  std::uint64_t reported_drops = 0;
  // Controlling thread only.
  std::unique_ptr<AudioSource> source;

  // Worker only.
  std::vector<float> prev_tail;
  // The previous piece's text before overlap removal, because that is what the repeated audio is
  // heard as again.
  std::string prev_text;
  std::optional<int> last_speaker;
  LanguageTracker tracker;
  // A fresh event for each take, shared with the worker's thread function, so it stays valid for a
  // worker that has been handed over.
  std::shared_ptr<Event> worker_done;

  bool diarization() const { return options.diarization != nullptr; }

  // Entries are handled in order, so an empty one ends the worker only after the pieces queued
  // before it.
  void enqueue(std::optional<AudioChunk> entry) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(entry));
    }
    queue_cv.notify_one();
  }

  // A negative setting counts as 0. At 16 kHz, 500 ms gives 16000 * 500 / 1000 = 8000 samples.
  std::size_t min_chunk_samples() const {
    return static_cast<std::size_t>(SAMPLE_RATE) * static_cast<std::size_t>(std::max(0, options.min_chunk_ms)) / 1000;
  }

  void publish_active_buffer() {
    const auto n = chunker->active_buffer_samples();
    // Relaxed order is enough, since the number stands alone and no other data is read on the
    // strength of it.
    active_buffer.store(n ? static_cast<std::int64_t>(*n) : -1, std::memory_order_relaxed);
  }

  // The take's sample limit; 0 when it has none.
  std::int64_t max_samples() const {
    // Written as a negated comparison so that NaN also means no limit.
    if (!(options.max_duration_sec > 0.0))
      return 0;
    // The cap of 1e7 seconds keeps the product well inside the 64-bit range.
    return static_cast<std::int64_t>(std::llround(std::min(options.max_duration_sec, 1e7) * SAMPLE_RATE));
  }

  // Called without data_mutex and at most once per take, since later batches return early at the
  // limit. The callback runs on the frame thread, which stop() joins, so it must leave a stop to
  // another thread.
  void report_max_duration() noexcept {
    get_logger(LOGGER)->info("Take reached the maximum duration of {} s; further audio is dropped",
                             options.max_duration_sec);
    if (!options.on_max_duration)
      return;
    try {
      options.on_max_duration();
    } catch (const std::exception& e) {
      get_logger(LOGGER)->error("max-duration callback failed: {}", e.what());
    } catch (...) {
      get_logger(LOGGER)->error("max-duration callback failed");
    }
  }

  // A piece from the chunker: numbered and queued, or dropped when too short.
  void accept_chunk(AudioChunk chunk, bool is_final) {
    if (chunk.audio.size() < min_chunk_samples()) {
      get_logger(LOGGER)->debug("Dropping short chunk ({} samples)", chunk.audio.size());
      return;
    }
    {
      std::lock_guard lock(data_mutex);
      // Numbered after the length check, so dropped pieces leave no gaps in the ids.
      chunk.chunk_id = chunk_counter++;
      // Samples captured but not yet judged by the chunker come after the piece.
      const auto unjudged = static_cast<std::int64_t>(chunker->pending_samples() + unframed_samples);
      // With 50000 samples captured, 680 not yet judged and a piece of 16000, the piece starts at
      // 50000 - 680 - 16000 = 33320.
      chunk.offset_samples =
          std::max<std::int64_t>(0, captured_samples - unjudged - static_cast<std::int64_t>(chunk.audio.size()));
    }
    chunk.is_final = chunk.is_final || is_final;
    // Without a worker nothing would ever take the piece out of the queue.
    if (options.record_only) {
      get_logger(LOGGER)->debug("Record-only chunk {}: {} samples", chunk.chunk_id, chunk.audio.size());
      return;
    }
    enqueue(std::move(chunk));
  }

  // Feeds one 480-sample frame, switching to the energy chunker for the rest of
  // the take when the neural model fails.
  void feed_frame(std::span<const float> frame) {
    std::optional<AudioChunk> chunk;
    try {
      chunk = chunker->process_frame(frame);
    } catch (const std::exception& e) {
      // There is no spare when the energy chunker is already the primary one; the exception then
      // goes on to on_samples, which logs it.
      if (chunker != primary_chunker.get() || !energy_chunker)
        throw;
      get_logger(LOGGER)->error("Silero VAD inference failed ({}), using energy-based VAD for the rest of the recording",
                                e.what());
      // Flushed before the switch, so speech the failed chunker had already collected still
      // becomes a piece.
      auto collected = chunker->flush();
      chunker = energy_chunker.get();
      chunker->reset();
      neural_active = false;
      if (collected)
        accept_chunk(std::move(*collected), false);
      // The frame that failed is given to the spare, so its samples are not skipped.
      chunk = chunker->process_frame(frame);
    }
    if (chunk)
      accept_chunk(std::move(*chunk), false);
  }

  // Keeps one batch of samples from the ring and feeds it to the chunker frame
  // by frame. Runs on the frame thread, never on the capture thread: the neural
  // chunker's inference takes far longer than a capture callback may.
  void on_samples(std::span<const float> converted) noexcept {
    try {
      bool limit_reached = false;
      {
        // The lock ends before the chunker runs, so callers of the getters do not wait for
        // inference.
        std::lock_guard lock(data_mutex);
        if (!running)
          return;
        if (const std::int64_t limit = max_samples(); limit > 0) {
          if (captured_samples >= limit)
            return;
          // Cuts the batch to end exactly at the limit. With a limit of 160000, 159000 captured
          // and a batch of 4096, the first 1000 samples are kept.
          if (captured_samples + static_cast<std::int64_t>(converted.size()) >= limit) {
            converted = converted.first(static_cast<std::size_t>(limit - captured_samples));
            limit_reached = true;
          }
        }
        all_audio.emplace_back(converted.begin(), converted.end());
        captured_samples += static_cast<std::int64_t>(converted.size());
      }
      if (limit_reached)
        report_max_duration();
      frame_buffer.insert(frame_buffer.end(), converted.begin(), converted.end());
      std::size_t pos = 0;
      for (; pos + FRAME_SAMPLES <= frame_buffer.size(); pos += FRAME_SAMPLES) {
        // Must be set before the frame is fed, because accept_chunk uses it to place a finished
        // piece. With 1000 samples buffered, the two frames of 480 see 520 and then 40 samples
        // behind them.
        unframed_samples = frame_buffer.size() - pos - FRAME_SAMPLES;
        feed_frame(std::span<const float>(frame_buffer.data() + pos, FRAME_SAMPLES));
      }
      unframed_samples = frame_buffer.size() - pos;
      // The rest, shorter than a frame, waits for the next batch; erasing once after the loop
      // avoids moving the buffer for each frame.
      frame_buffer.erase(frame_buffer.begin(), frame_buffer.begin() + static_cast<std::ptrdiff_t>(pos));
      publish_active_buffer();
    } catch (const std::exception& e) {
      get_logger(LOGGER)->error("Audio callback error: {}", e.what());
    } catch (...) {
      get_logger(LOGGER)->error("Audio callback error");
    }
  }

  void process_chunk(AudioChunk& chunk);
  void worker_loop();
  void frame_loop();
};

void StreamingPipeline::State::frame_loop() {
  for (;;) {
    // Taken before reading, so that a write landing after the read wakes the wait below.
    const std::uint32_t seen = ring.signal();
    const std::size_t n = ring.read(read_buffer);
    if (n > 0) {
      on_samples(std::span<const float>(read_buffer.data(), n));
      // The ring's count is a running total, so a warning appears only when it has changed since
      // the last one.
      if (const std::uint64_t dropped = ring.dropped(); dropped != reported_drops) {
        get_logger(LOGGER)->warn("Capture ring overflow: {} samples dropped so far (chunking fell behind)",
                                 dropped);
        reported_drops = dropped;
      }
      {
        std::lock_guard lock(progress_mutex);
        // Raised after on_samples returns, so a waiter that sees the target knows those samples
        // have been through the chunker too.
        processed_samples += n;
      }
      progress_cv.notify_all();
      continue;
    }
    // Tested only when the ring is empty, so everything written before the stop request is still
    // taken in.
    if (frames_stop.load())
      break;
    ring.wait(seen);
  }
}

void StreamingPipeline::State::worker_loop() {
  for (;;) {
    std::optional<AudioChunk> entry;
    {
      std::unique_lock lock(queue_mutex);
      // The condition covers entries queued before the wait began as well as spurious wake-ups.
      queue_cv.wait(lock, [&] { return !queue.empty(); });
      entry = std::move(queue.front());
      queue.pop_front();
    }
    if (!entry)
      break;
    // An exception costs this one piece; the loop goes on with the next.
    try {
      process_chunk(*entry);
    } catch (const std::exception& e) {
      get_logger(LOGGER)->error("Chunk transcription error: {}", e.what());
    } catch (...) {
      get_logger(LOGGER)->error("Chunk transcription error: unknown error");
    }
  }
}

void StreamingPipeline::State::process_chunk(AudioChunk& chunk) {
  const auto log = get_logger(LOGGER);
  // The new samples alone. Speaker work, records and segments use these, so the repeated audio is
  // not counted twice.
  const std::vector<float>& own = chunk.audio;
  std::vector<float> with_overlap;
  const bool overlapped = !prev_tail.empty();
  // The end of the previous piece is put in front, so that a word cut at the border can be heard
  // whole.
  if (overlapped) {
    with_overlap.reserve(prev_tail.size() + own.size());
    with_overlap.insert(with_overlap.end(), prev_tail.begin(), prev_tail.end());
    with_overlap.insert(with_overlap.end(), own.begin(), own.end());
  }
  // Updated before recognition, so the next piece gets the right lead-in even when this one is
  // skipped below.
  if (own.size() > OVERLAP_SAMPLES)
    prev_tail.assign(own.end() - static_cast<std::ptrdiff_t>(OVERLAP_SAMPLES), own.end());
  else
    prev_tail = own;
  const std::span<const float> audio = overlapped ? std::span<const float>(with_overlap) : std::span<const float>(own);

  const QualityMode quality = transcriber->is_using_gpu() ? QualityMode::fast : QualityMode::cpu_fast;
  std::optional<std::vector<std::string>> vocabulary;
  if (!options.custom_vocabulary.empty())
    vocabulary = options.custom_vocabulary;
  const auto t0 = std::chrono::steady_clock::now();
  // Runs without any lock held, as it may take long while the frame thread and the getters need
  // data_mutex.
  const TranscriptionResult result =
      transcriber->transcribe_with_mode(audio, options.language_mode, vocabulary, false, quality);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const std::string raw(text::trim_ascii(result.text));
  if (!result.success || raw.empty())
    return;
  std::string text = raw;
  // The lead-in audio is usually recognised again, so words already given with the previous piece
  // are taken off the front.
  if (overlapped && !prev_text.empty())
    text = remove_overlap(prev_text, raw);
  // Stored before the checks below, so a piece they reject still serves as the reference for the
  // next one.
  prev_text = raw;
  if (text.empty())
    return;

  // "auto" stands for no reported language and passes the allowed-language check.
  const std::string detected = result.detected_language.empty() ? "auto" : result.detected_language;
  const double prob = result.language_probability;
  const LanguageMode mode = options.language_mode;
  // The floor applies in this mode only: a probability of 0.25 skips the piece whichever language
  // was detected.
  if (mode == LanguageMode::ru_en && prob < 0.3) {
    log->debug("Skipping chunk {}: language probability {:.2f} below 0.3", chunk.chunk_id, prob);
    return;
  }
  if (const auto allowed = allowed_languages(mode); !allowed.empty() && detected != "auto" && !allowed.count(detected)) {
    get_logger(TEXT_LOGGER)
        ->info("Skipping chunk {}: detected language '{}'({:.2f}) outside allowed {} \u2014 likely hallucination ({}...)",
               chunk.chunk_id, detected, prob, py_set(allowed), text::truncate_codepoints(text, 40));
    return;
  }
  if (is_known_hallucination(text)) {
    log->debug("Skipping chunk {}: known hallucination", chunk.chunk_id);
    return;
  }
  const std::string language = mode == LanguageMode::ru_en ? tracker.get_language(detected, prob) : detected;

  std::optional<int> speaker_id;
  std::string display = text;
  std::optional<std::vector<float>> embedding;
  if (const auto& layer = options.diarization) {
    const auto segments = layer->assign_speakers_to_chunk(own, 0.0);
    if (!segments.empty()) {
      // The first segment's speaker stands for the whole piece in the record and the callback.
      speaker_id = segments.front().speaker_id;
      last_speaker = speaker_id;
      std::set<int> speakers;
      for (const auto& s : segments)
        speakers.insert(s.speaker_id);
      display = speaker_label(*speaker_id, text);
      // Several voices need word times to split the text, which costs a second recognition. If
      // that gives no words or lines, the single label set above remains.
      if (speakers.size() > 1) {
        const auto words = transcriber->transcribe_with_word_timestamps(
            own, detected == "auto" ? std::nullopt : std::optional<std::string>(detected));
        if (words && !words->empty()) {
          const auto lines = group_words_by_speaker(*words, segments);
          if (!lines.empty())
            display = text::join(lines, "\n");
        }
      }
    } else if (last_speaker) {
      // A piece in which no speaker was found is credited to the last known one.
      speaker_id = last_speaker;
      display = speaker_label(*speaker_id, text);
    }
    embedding = layer->embed_chunk(own);
  }

  std::string live_text;
  {
    std::lock_guard lock(data_mutex);
    // Checked under the same lock that guards publishing. stop() sets the flag and only then
    // collects the result, so a late worker cannot add to it.
    if (abandoned)
      return;
    display_texts.push_back(display);
    live_text = text::join(display_texts, "\n");
    if (diarization()) {
      ChunkRecord record;
      record.text = text;
      record.embedding = std::move(embedding);
      record.online_speaker = speaker_id;
      // Times are seconds from the start of the take. At 16 kHz an offset of 32000 and 24000 own
      // samples give 2.0 to 3.5.
      record.start_ts = static_cast<double>(chunk.offset_samples) / SAMPLE_RATE;
      record.duration_sec = static_cast<double>(own.size()) / SAMPLE_RATE;
      record.end_ts = record.start_ts + record.duration_sec;
      chunk_records.push_back(std::move(record));
    }
    if (mode == LanguageMode::ru_en)
      segments.push_back(SegmentInfo{own, language, text, chunk.chunk_id, prob});
  }

  // Includes the lead-in, since the recogniser had to work through that as well.
  const double seconds = static_cast<double>(audio.size()) / SAMPLE_RATE;
  log->info("Chunk {}: {} characters, language {} ({:.2f}) (transcribed {:.2f}s audio in {:.2f}s, RTF={:.2f})",
            chunk.chunk_id, text::codepoint_length(text), language, prob, seconds, elapsed,
            seconds > 0 ? elapsed / seconds : 0.0);
  // Callbacks run on the worker thread after the lock is released, so they may call the getters.
  // An exception here reaches worker_loop and skips the partial-result callback.
  if (options.on_chunk_transcribed)
    options.on_chunk_transcribed(speaker_id, text, live_text, prob, result.avg_logprob);
  if (options.on_partial_result)
    options.on_partial_result(live_text);
}

StreamingPipeline::StreamingPipeline(std::shared_ptr<Recognizer> transcriber, StreamingPipelineOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.transcriber = std::move(transcriber);
  // Record-only takes start no worker, so they can do without a recogniser.
  if (!s.transcriber && !s.options.record_only)
    throw std::invalid_argument("StreamingPipeline needs a recogniser");
  try {
    if (s.options.make_chunker) {
      s.primary_chunker = s.options.make_chunker();
    } else {
      // The sample rate, threshold and silence length of the given options are overridden here;
      // the other fields are kept.
      SileroVADOptions silero = s.options.silero;
      silero.sample_rate = SAMPLE_RATE;
      silero.threshold = 0.5;
      silero.min_silence_ms = s.options.min_silence_ms;
      s.primary_chunker = std::make_unique<SileroVAD>(silero);
    }
    if (!s.primary_chunker)
      throw std::runtime_error("no chunker was made");
    s.neural = true;
  } catch (const std::exception& e) {
    // Any failure to build the neural chunker, including a factory that returns null, ends in the
    // energy chunker instead of an error.
    get_logger(LOGGER)->warn("Silero VAD unavailable ({}), using energy-based VAD", e.what());
    s.primary_chunker.reset();
  }
  VoiceActivityDetectorOptions energy;
  energy.sample_rate = SAMPLE_RATE;
  energy.frame_duration_ms = FRAME_DURATION_MS;
  energy.silence_threshold = s.options.silence_threshold;
  energy.min_silence_ms = s.options.min_silence_ms;
  s.energy_chunker = std::make_unique<VoiceActivityDetector>(energy);
  // Moving it leaves energy_chunker null, which feed_frame reads as having no spare.
  if (!s.primary_chunker)
    s.primary_chunker = std::move(s.energy_chunker);
  s.chunker = s.primary_chunker.get();
  s.neural_active = s.neural;
  s.read_buffer.resize(4096);
  s.frame_buffer.reserve(8192);
}

StreamingPipeline::~StreamingPipeline() {
  // An exception leaving a destructor would end the program.
  try {
    if (is_running())
      stop();
  } catch (...) {
  }
  stop_frame_thread();
  // Still joinable only if stop() timed out or never reached the join. Destroying a joinable
  // std::thread would terminate the process, so it is either joined or handed over.
  if (worker_.joinable()) {
    if (state_->worker_done && state_->worker_done->is_set()) {
      worker_.join();
    } else {
      // Make sure the worker ends once its recogniser returns, then hand the
      // thread over to be joined later.
      state_->enqueue(std::nullopt);
      AbandonedWorkers::instance().add(std::move(worker_), state_->worker_done);
    }
  }
}

bool StreamingPipeline::start() {
  State& s = *state_;
  const auto log = get_logger(LOGGER);
  {
    std::lock_guard lock(s.data_mutex);
    if (s.running)
      return false;
    if (worker_.joinable()) {
      if (!s.worker_done->is_set())
        return false;  // a previous take's worker is still busy
      // The finished thread must be joined before worker_ is assigned again, as assigning over a
      // joinable thread terminates the program.
      worker_.join();
    }
    s.running = true;
    s.abandoned = false;
    s.all_audio.clear();
    s.captured_samples = 0;
    s.display_texts.clear();
    s.chunk_records.clear();
    s.segments.clear();
    s.chunk_counter = 0;
    s.prev_tail.clear();
    s.prev_text.clear();
    s.last_speaker.reset();
    // Each take tries the primary chunker again, even if the previous one fell back.
    s.chunker = s.primary_chunker.get();
    s.neural_active = s.neural;
    s.chunker->reset();
    if (s.energy_chunker)
      s.energy_chunker->reset();
    s.frame_buffer.clear();
    s.unframed_samples = 0;
    s.reported_drops = 0;
    s.active_buffer = -1;
    s.tracker.reset();
    if (s.options.diarization)
      s.options.diarization->reset();
  }
  {
    std::lock_guard lock(s.queue_mutex);
    // An empty entry left behind would end the new worker at once.
    s.queue.clear();
  }
  if (!s.options.record_only) {
    s.worker_done = std::make_shared<Event>();
    // Captures State and the event by value and not this, so the thread can go on after the
    // pipeline object is gone.
    worker_ = std::thread([state = state_, done = s.worker_done] {
      set_current_thread_name("pipeline-worker");
      try {
        state->worker_loop();
      } catch (...) {
      }
      // Reached even when the loop throws, as stop() and the destructor rely on it.
      done->set();
    });
  } else {
    log->info("Record-only mode: transcription worker skipped (CPU optimization)");
  }

  // The ring is empty and no source writes into it: the frame thread starts on a clean slate.
  s.ring.reset();
  s.frames_stop = false;
  {
    std::lock_guard lock(s.progress_mutex);
    s.processed_samples = 0;
    // Set before the thread exists; otherwise wait_until_drained could take a thread not yet
    // scheduled for one that has ended.
    s.frames_running = true;
  }
  frame_thread_ = std::thread([state = state_] {
    set_current_thread_name("pipeline-frames");
    try {
      state->frame_loop();
    } catch (...) {
    }
    {
      // Changed under the mutex so that a waiter between its check and its sleep cannot miss it.
      std::lock_guard lock(state->progress_mutex);
      state->frames_running = false;
    }
    state->progress_cv.notify_all();
  });

  Status failure;
  try {
    if (!s.options.make_source)
      throw std::runtime_error("no audio source");
    s.source = s.options.make_source(s.options.device);
    if (!s.source)
      throw std::runtime_error("no audio source");
    // The source comes last, when the threads that consume its samples are already up.
    auto started = s.source->start(s.ring);
    if (started) {
      const AudioSourceInfo& info = *started;
      log->info("Streaming pipeline started: device={}, channels={}, rate={}, blocksize={}, vad={}", info.device,
                info.channels, info.samplerate, info.blocksize, s.neural ? "silero" : "energy");
      return true;
    }
    failure = started.status();
  } catch (const std::exception& e) {
    failure = Status::error(ErrorKind::failed, e.what());
  }
  log->error("Failed to start stream: {}", failure.message());
  if (s.source) {
    s.source->stop();
    s.source.reset();
  }
  {
    std::lock_guard lock(s.data_mutex);
    // From here on the frame thread discards what it still finds in the ring.
    s.running = false;
  }
  stop_frame_thread();
  if (worker_.joinable()) {
    // Ends and joins the idle worker, so a later start() finds no thread left over.
    s.enqueue(std::nullopt);
    worker_.join();
  }
  return false;
}

void StreamingPipeline::stop_frame_thread() {
  if (!frame_thread_.joinable())
    return;
  // The flag is set before the wake-up, so the loop sees it once the ring is empty. A repeated
  // call returns at the joinable check.
  state_->frames_stop = true;
  state_->ring.notify();
  frame_thread_.join();
}

PipelineResult StreamingPipeline::stop() {
  State& s = *state_;
  const auto log = get_logger(LOGGER);
  // No more samples once the source has stopped; the frame thread then takes in
  // what is still in the ring and ends.
  if (s.source) {
    // A source that fails to stop must not cost the caller the recorded take.
    try {
      s.source->stop();
    } catch (...) {
    }
    s.source.reset();
  }
  stop_frame_thread();
  std::vector<std::vector<float>> buffers;
  {
    std::lock_guard lock(s.data_mutex);
    s.running = false;
    // Swapping keeps the lock short; the buffers are joined further down without it. Afterwards
    // get_current_audio() returns nothing for this take.
    buffers.swap(s.all_audio);
  }

  // The frame thread has ended, so the chunker is free to be flushed here.
  if (auto last = s.chunker->flush())
    s.accept_chunk(std::move(*last), true);
  s.active_buffer = -1;

  if (!s.options.record_only && worker_.joinable()) {
    std::size_t pending = 0;
    {
      std::lock_guard lock(s.queue_mutex);
      pending = s.queue.size();
    }
    if (pending > 0)
      log->info("Waiting for {} pending chunk(s) to finish transcription", pending);
    // Queued behind the last piece, so a worker that finishes in time has handled every piece.
    s.enqueue(std::nullopt);
    if (s.worker_done->wait(s.options.stop_timeout_sec)) {
      worker_.join();
    } else {
      log->warn("Worker thread still alive after {:g}s timeout \u2014 concurrent transcription may be slow",
                s.options.stop_timeout_sec);
      // The text gathered so far is returned; whatever the worker finishes later is discarded in
      // process_chunk.
      std::lock_guard lock(s.data_mutex);
      s.abandoned = true;
    }
  } else if (s.options.record_only) {
    log->info("Record-only mode: no worker to wait for");
  }

  PipelineResult result;
  {
    std::lock_guard lock(s.data_mutex);
    // chunk_records is left in place, because get_reclustered_text() needs it after the take.
    result.partial_text = text::join(s.display_texts, s.diarization() ? "\n" : " ");
    result.segments = std::move(s.segments);
    s.segments.clear();
    s.display_texts.clear();
  }
  std::size_t total = 0;
  for (const auto& b : buffers)
    total += b.size();
  result.audio.reserve(total);
  for (const auto& b : buffers)
    result.audio.insert(result.audio.end(), b.begin(), b.end());
  get_logger(TEXT_LOGGER)
      ->info("Pipeline stopped. Partial text: {}...",
             result.partial_text.empty() ? std::string("(empty)") : text::truncate_codepoints(result.partial_text, 100));
  return result;
}

std::string StreamingPipeline::get_current_text() const {
  std::lock_guard lock(state_->data_mutex);
  return text::join(state_->display_texts, state_->diarization() ? "\n" : " ");
}

std::vector<float> StreamingPipeline::get_current_audio() const {
  std::lock_guard lock(state_->data_mutex);
  std::vector<float> out;
  std::size_t total = 0;
  for (const auto& b : state_->all_audio)
    total += b.size();
  out.reserve(total);
  for (const auto& b : state_->all_audio)
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool StreamingPipeline::wait_until_drained(double timeout_sec) const {
  const State& s = *state_;
  // Fixed once, so audio arriving during the wait does not move the goal. True means chunked, not
  // transcribed, or that no frame thread is running; false means the time ran out.
  const std::uint64_t target = s.ring.written();
  std::unique_lock lock(s.progress_mutex);
  return s.progress_cv.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                                [&] { return !s.frames_running || s.processed_samples >= target; });
}

std::optional<double> StreamingPipeline::get_active_speech_start_ts() const {
  const std::int64_t buffered = state_->active_buffer.load(std::memory_order_relaxed);
  // Covers both 0, between utterances, and -1, when the chunker cannot tell.
  if (buffered <= 0)
    return std::nullopt;
  std::lock_guard lock(state_->data_mutex);
  // With 80000 samples captured and 16000 buffered at 16 kHz, speech began at 4.0 s. The two
  // numbers are read at different moments, hence the clamp at 0.
  return static_cast<double>(std::max<std::int64_t>(0, state_->captured_samples - buffered)) / SAMPLE_RATE;
}

double StreamingPipeline::get_committed_end_ts() const {
  std::lock_guard lock(state_->data_mutex);
  // Records exist only with diarization, so without it the answer stays 0.
  if (state_->chunk_records.empty())
    return 0.0;
  const auto& r = state_->chunk_records.back();
  return r.end_ts > 0.0 ? r.end_ts : r.start_ts + r.duration_sec;
}

bool StreamingPipeline::is_running() const {
  std::lock_guard lock(state_->data_mutex);
  return state_->running;
}

std::optional<std::string> StreamingPipeline::get_reclustered_text(const std::vector<float>& full_audio,
                                                                 std::optional<bool> retranscribe) const {
  const auto layer = state_->options.diarization;
  if (!layer)
    return std::nullopt;
  // Works on a copy, so the long diarization and recognition below run without the lock.
  const auto records = chunk_records();
  // After stop() the pipeline no longer holds the take's audio, so the caller then has to pass it
  // in.
  const std::vector<float> audio = full_audio.empty() ? get_current_audio() : full_audio;
  return speaker_labelled_text(records, audio, *layer, state_->transcriber.get(), state_->options.language_mode,
                               retranscribe.value_or(state_->options.finalize_retranscribe));
}

std::vector<ChunkRecord> StreamingPipeline::chunk_records() const {
  std::lock_guard lock(state_->data_mutex);
  return state_->chunk_records;
}

bool StreamingPipeline::using_neural_vad() const { return state_->neural_active.load(); }

const StreamingPipelineOptions& StreamingPipeline::options() const { return state_->options; }

}  // namespace delvanook
