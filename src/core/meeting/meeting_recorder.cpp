/*
 * Records a meeting from the microphone and, when available, the system's loopback audio, and
 * transcribes it in segments while recording goes on. Samples pass through three threads: one
 * moves them from the ring to a buffer, one cuts the buffer into WAV files and queues them, and
 * one turns queued files into speaker turns, embeddings and a JSONL line. The buffers, the queue
 * and the event list each have their own mutex. stop() ends the stages in the order of the data
 * flow, so that each can take what the one before it left. It then matches voices across the
 * segments and writes the final transcript and its side files.
 */
#include "core/meeting/meeting_recorder.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/jsonl_file.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "common/turn_embeddings.h"
#include "common/wav_file.h"
#include "core/audio/loopback_gate.h"
#include "core/diarization/clustering.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "ports/loopback_capture.h"
#include "ports/registry.h"

namespace delvanook {
namespace {

// Cosine distance under which average linkage puts two groups of turns into one speaker; raising
// it merges more voices, lowering it splits more.
constexpr double RECLUSTER_DISTANCE = 0.6;
// Eight seconds of microphone audio: how far the capture thread may fall behind before the ring is
// full.
constexpr std::size_t RING_SAMPLES = MEETING_SAMPLE_RATE * 8;

std::shared_ptr<spdlog::logger> logger() { return get_logger("meeting"); }

std::string pct(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

std::string utc_stamp(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Mono 16-bit PCM: clipped to [-1, 1], × 32767, truncated toward zero; written under
// "{name}.tmp" and renamed, so a crash never leaves a partial file under the final name.
void write_segment_wav(const std::filesystem::path& path, std::span<const float> samples) {
  atomic_write_file(path, wav_pcm16_bytes(samples, MEETING_SAMPLE_RATE));
}

std::string hhmmss(double seconds) {
  // Rounding comes before the split into fields, so 59.6 gives 00:01:00 and not a seconds field of
  // 60; 3725.4 gives 01:02:05. Hours are not wrapped at 24.
  const long long total = static_cast<long long>(round_half_even(std::max(0.0, seconds)));
  return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, (total / 60) % 60, total % 60);
}

nlohmann::ordered_json float_json(double v) { return nlohmann::ordered_json(v); }

// t() returns the key itself when the table lacks it, so a result equal to the key is taken as
// missing and replaced by the fallback, as is an empty text.
std::string label_or(const char* key, const NamedValues& values, const std::string& fallback) {
  try {
    const std::string s = values.empty() ? t(key) : t(key, values);
    return s.empty() || s == key ? fallback : s;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

std::string iso_utc(std::chrono::system_clock::time_point t) {
  // The remainder is negative for times before 1970 and is moved up by one second, so the fraction
  // counts forward. For -0.25 s it becomes 750000, the whole part is -1 s, and the output ends in
  // 23:59:59.750000+00:00.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1'000'000;
  const auto whole = t - std::chrono::microseconds(micros < 0 ? micros + 1'000'000 : micros);
  std::string s = utc_stamp(whole, "%Y-%m-%dT%H:%M:%S");
  const long long us = micros < 0 ? micros + 1'000'000 : micros;
  if (us != 0) s += fmt::format(".{:06d}", us);
  return s + "+00:00";
}

// A segment is at least one sample long even when segment_minutes is zero or negative. Without
// that floor a cut could take nothing, and the loops in rotate() and stop() would make no
// progress.
MeetingRecorder::MeetingRecorder(MeetingRecorderOptions options)
    : options_(std::move(options)),
      segment_samples_(static_cast<std::size_t>(std::max(1.0, options_.segment_minutes * 60.0 * MEETING_SAMPLE_RATE))),
      ring_(RING_SAMPLES) {}

// Ends a recording that is still running with a full stop(), including the final transcript. The
// steps after it also cover a stop() that threw midway and a recorder that was never started, so
// that no thread outlives the members it uses.
MeetingRecorder::~MeetingRecorder() {
  try {
    if (running_.load()) (void)stop();
  } catch (const std::exception& e) {
    logger()->error("MeetingRecorder: stop at destruction failed: {}", e.what());
  }
  capture_stop_ = true;
  ring_.notify();
  capture_thread_.stop();
  stop_rotator();
  {
    std::lock_guard lock(queue_mutex_);
    // The finalizer waits for a queue entry and not for its stop event, so it needs the marker to
    // end. With abandon_ set it discards the segments queued ahead of the marker.
    abandon_ = true;
    queue_.push_back(end_marker());
  }
  queue_cv_.notify_all();
  finalizer_.stop();
}

std::optional<std::filesystem::path> MeetingRecorder::session_dir() const {
  std::lock_guard lock(state_mutex_);
  return session_dir_;
}

double MeetingRecorder::elapsed_seconds() const {
  if (!running_.load()) return 0.0;
  std::lock_guard lock(state_mutex_);
  // The monotonic clock is used here, so a change of the system time during a meeting does not
  // distort the elapsed time.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_mono_).count();
}

std::vector<SegmentEvent> MeetingRecorder::segments() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

// Creates the session directory first, then opens the microphone, the loopback and the worker
// threads in that order. Failures up to the microphone are returned with running_ still false and
// no thread started; a loopback failure is logged and the meeting goes on without it.
Result<std::filesystem::path> MeetingRecorder::start(std::optional<int> device) {
  if (running_.load()) return Status::error(ErrorKind::failed, "MeetingRecorder already running");
  // A previous run's threads have ended by now (stop joins them).
  capture_thread_.join();
  rotator_.join();
  finalizer_.join();
  try {
    std::filesystem::path parent = options_.sessions_dir ? *options_.sessions_dir : [] {
      try {
        if (auto paths = get_paths()) return paths->app_data_dir() / "meetings";
      } catch (const std::exception&) {
      }
      const char* home = std::getenv("HOME");
      return std::filesystem::path(home ? home : ".") / ".delvanook" / "meetings";
    }();
    const auto now_utc = std::chrono::system_clock::now();
    const std::string name = "meeting-" + utc_stamp(now_utc, "%Y%m%d-%H%M%SZ");
    std::filesystem::create_directories(parent);
    // create_directory() returns false when the directory exists, so the loop moves on to the
    // suffix "-2", then "-3", until it has created one itself.
    std::filesystem::path dir = parent / name;
    // Two meetings started within one second get distinct directories.
    for (int n = 2; !std::filesystem::create_directory(dir); ++n) dir = parent / fmt::format("{}-{}", name, n);
    nlohmann::ordered_json meta;
    meta["started_at"] = iso_utc(now_utc);
    meta["sample_rate"] = MEETING_SAMPLE_RATE;
    meta["segment_seconds"] = float_json(options_.segment_minutes * 60.0);
    meta["device"] = device ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr);
    atomic_write_file(dir / META_NAME, dump_json(meta));
    {
      std::lock_guard lock(state_mutex_);
      session_dir_ = dir;
      started_mono_ = std::chrono::steady_clock::now();
      started_utc_ = now_utc;
    }
    {
      // The segment index and the sample count share the microphone buffer's mutex, because
      // cut_segment() advances them together with the buffer.
      std::lock_guard lock(mic_mutex_);
      mic_buffer_.clear();
      next_index_ = 0;
      total_samples_ = 0;
    }
    {
      std::lock_guard lock(loop_mutex_);
      loop_buffer_.clear();
    }
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    {
      // An end marker left in the queue would make the new finalizer quit before its first
      // segment.
      std::lock_guard lock(queue_mutex_);
      queue_.clear();
    }
    abandon_ = false;
    // These hold the results of the final pass. stop() fills and reads them after it has joined
    // the finalizer.
    global_ids_.clear();
    global_names_.clear();
    coverage_.reset();
    candidates_.clear();
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::io, std::string("MeetingRecorder: cannot create the session: ") + e.what());
  }

  if (!options_.make_microphone) return Status::error(ErrorKind::unavailable, "MeetingRecorder: no microphone");
  // Emptied before the microphone opens, so samples left by an earlier run do not begin this
  // meeting.
  ring_.reset();
  microphone_ = options_.make_microphone(device);
  if (!microphone_) return Status::error(ErrorKind::unavailable, "MeetingRecorder: no microphone");
  // Samples may arrive from here on. They wait in the ring until the capture thread starts a few
  // lines below.
  const auto info = microphone_->start(ring_);
  if (!info.ok()) {
    microphone_.reset();
    return info.status();
  }
  logger()->info("MeetingRecorder stream: device={} ch={} sr={}", info->device, info->channels, info->samplerate);
  capture_stop_ = false;
  // Must be set before the loopback starts, because on_loopback() discards frames while running_
  // is false.
  running_ = true;
  capture_thread_.start("MeetingCapture", [this](const Event& stop) { drain_microphone(stop); });

  // The device id has three cases: absent means loopback without a particular device, an empty id
  // switches loopback off, and any other id asks for that device.
  const bool want_loopback = !(options_.loopback_device_id && options_.loopback_device_id->empty());
  loopback_active_ = false;
  if (want_loopback && !loopback_failed_.load()) {
    try {
      loopback_ = options_.loopback ? options_.loopback : get_loopback_capture();
      std::optional<OpaqueDeviceToken> token;
      if (options_.loopback_device_id) {
#ifdef _WIN32
        token = OpaqueDeviceToken{*options_.loopback_device_id, "win"};
#else
        token = OpaqueDeviceToken{*options_.loopback_device_id, "mac"};
#endif
      }
      const DeviceCheck check = loopback_->check_device(token);
      if (!check.ok) {
        logger()->warn("Loopback disabled for this session: {} (meeting continues mic-only)", check.error_message);
        loopback_failed_ = true;
      } else if (!loopback_->start(token, [this](std::span<const float> frames) { on_loopback(frames); })) {
        logger()->warn("Loopback start() returned False — mic-only");
        loopback_failed_ = true;
      } else {
        loopback_active_ = true;
      }
    } catch (const std::exception& e) {
      logger()->warn("Loopback init failed: {} (meeting continues mic-only)", e.what());
      loopback_failed_ = true;
    }
  }

  // Started after the loopback attempt, so loopback_active_ is already settled when the first
  // segment is cut.
  rotator_.start("MeetingRotator", [this](const Event& stop) { rotate(stop); });
  finalizer_.start("MeetingFinalizer", [this](const Event& stop) { finalize_worker(stop); });
  const auto dir = *session_dir();
  logger()->info("MeetingRecorder started: session={} segment={:.1f}min device={} loopback={}", dir.filename().string(),
                 options_.segment_minutes, device ? std::to_string(*device) : "None",
                 loopback_active_.load() ? "on" : "off");
  return dir;
}

// Moves what the ring holds now to the microphone buffer. The block is sized by the ring's fill
// level and then shrunk to what read() returned.
void MeetingRecorder::pull_ring() {
  std::vector<float> block(ring_.size());
  if (block.empty()) return;
  block.resize(ring_.read(block));
  bool full = false;
  {
    // Everything in the ring was captured while recording (the source is closed before the
    // final drain), so nothing read here is dropped.
    std::lock_guard lock(mic_mutex_);
    mic_buffer_.insert(mic_buffer_.end(), block.begin(), block.end());
    full = mic_buffer_.size() >= segment_samples_;
  }
  // Wakes the rotator once a whole segment is there, and after the mutex is released, so that it
  // does not wake just to block on it. It checks the size again itself.
  if (full) mic_filled_.notify_all();
}

void MeetingRecorder::drain_microphone(const Event& stop) {
  while (true) {
    // Take the signal before checking the flag, so a stop's notify cannot slip in between.
    const std::uint32_t seen = ring_.signal();
    // A stop leaves samples in the ring on purpose: stop() reads them after joining this thread,
    // so the ring has one reader at a time.
    if (capture_stop_.load() || stop.is_set()) return;
    if (ring_.size() == 0) {
      ring_.wait(seen);
      continue;
    }
    pull_ring();
  }
}

// Runs on the loopback source's callback and appends to a buffer that cut_segment() empties. The
// backlog limit is at least one whole segment, whatever the option says.
void MeetingRecorder::on_loopback(std::span<const float> frames) {
  if (!running_.load() || frames.empty()) return;
  std::lock_guard lock(loop_mutex_);
  loop_buffer_.insert(loop_buffer_.end(), frames.begin(), frames.end());
  // Cuts follow the microphone; while it stalls the loopback must not grow without bound.
  const auto limit = static_cast<std::size_t>(std::max(1.0, options_.max_loopback_backlog_segments) *
                                              static_cast<double>(segment_samples_));
  if (loop_buffer_.size() > limit) {
    // The oldest audio goes first: with a limit of 2000 samples and 2300 in the buffer, the first
    // 300 are erased.
    const std::size_t excess = loop_buffer_.size() - limit;
    // fetch_add() returns the total before this drop, so the warning appears for the first drop
    // and not again for each later callback.
    if (loopback_dropped_.fetch_add(excess) == 0)
      logger()->warn("MeetingRecorder: microphone stalled; dropping the oldest loopback audio");
    loop_buffer_.erase(loop_buffer_.begin(), loop_buffer_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
}

void MeetingRecorder::stop_rotator() {
  rotator_.request_stop();
  // Taking the mutex orders the stop before the rotator's next predicate check.
  { std::lock_guard lock(mic_mutex_); }
  // Without this wake-up the join below could last until the rotator's one-second wait runs out.
  mic_filled_.notify_all();
  rotator_.join();
}

// Cuts one segment each time the buffer holds enough. After a delay the predicate is already true
// on the next pass, so several waiting segments are cut one after another without a pause.
void MeetingRecorder::rotate(const Event& stop) {
  while (!stop.is_set()) {
    {
      std::unique_lock lock(mic_mutex_);
      mic_filled_.wait_for(lock, std::chrono::seconds(1),
                           [&] { return stop.is_set() || mic_buffer_.size() >= segment_samples_; });
      // Full segments may still be in the buffer at this point; stop() cuts them once this thread
      // has ended.
      if (stop.is_set()) return;
      if (mic_buffer_.size() < segment_samples_) continue;
    }
    try {
      // Called with the lock released, since cut_segment() takes mic_mutex_ itself and would
      // otherwise deadlock.
      cut_segment(false);
    } catch (const std::exception& e) {
      logger()->error("MeetingRecorder: cutting a segment failed: {}", e.what());
    }
  }
}

// Takes one segment out of the buffers, writes it as WAV and queues it for the finalizer. A normal
// cut takes at most segment_samples_, a final cut everything left. The rotator calls it while
// recording and stop() after joining the rotator, so two cuts do not run at once.
void MeetingRecorder::cut_segment(bool final_cut) {
  std::vector<float> mic;
  int index = 0;
  std::size_t start = 0;
  {
    std::lock_guard lock(mic_mutex_);
    // Returns before an index is used up, so an empty buffer leaves neither a file nor a gap in
    // the numbering.
    if (mic_buffer_.empty()) return;
    const std::size_t n = final_cut ? mic_buffer_.size() : std::min(segment_samples_, mic_buffer_.size());
    // The cut audio leaves with its allocation; the buffer starts again at the size of one
    // segment, so hours of meeting never hold more than about two segments of audio.
    std::vector<float> rest;
    // The ten extra seconds give room for samples that arrive before the next cut, so the buffer
    // need not grow at once.
    if (!final_cut) rest.reserve(segment_samples_ + 10 * MEETING_SAMPLE_RATE);
    rest.assign(mic_buffer_.begin() + static_cast<std::ptrdiff_t>(n), mic_buffer_.end());
    mic_buffer_.resize(n);
    mic.swap(mic_buffer_);
    mic_buffer_.swap(rest);
    index = next_index_++;
    // With 1000-sample segments and 1300 in the buffer, the first cut starts at 0 and leaves 300;
    // the next starts at 1000. The count advances even if writing the file fails later, so the
    // following segments keep their true times.
    start = total_samples_;
    total_samples_ += n;
  }
  std::vector<float> loop;
  if (loopback_active_.load()) {
    std::lock_guard lock(loop_mutex_);
    // The tracks are paired by sample count, not by time stamps. For 1000 microphone samples, 1200
    // of loopback give 1000 and keep 200 for the next segment, while 800 give 800 without padding.
    // The final cut takes the whole rest, since no later segment could.
    const std::size_t n = final_cut ? loop_buffer_.size() : std::min(mic.size(), loop_buffer_.size());
    if (n == loop_buffer_.size()) {
      loop.swap(loop_buffer_);
    } else {
      loop.assign(loop_buffer_.begin(), loop_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      loop_buffer_.erase(loop_buffer_.begin(), loop_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  const std::string stem = segment_stem(index);
  // The gate runs before the file is written, because the finalizer reads its audio back from disk
  // and so transcribes the gated microphone. If the gate fails, the samples are written as they
  // were recorded.
  if (options_.aec_gate_enabled && !loop.empty()) {
    try {
      auto gated = apply_loopback_gate(mic, std::span<const float>(loop), MEETING_SAMPLE_RATE,
                                       options_.aec_gate_threshold_db, options_.aec_gate_hangover_ms);
      logger()->info("{} AEC-gate: suppressed {}% of mic, max_loop={} dB", stem, pct(gated.stats.suppressed_pct, 1),
                     pct(gated.stats.max_loop_db.value_or(-120.0), 1));
      mic = std::move(gated.mic);
    } catch (const std::exception& e) {
      logger()->warn("{} AEC-gate failed ({}); writing ungated mic", stem, e.what());
    }
  }
  const auto dir = *session_dir();
  const auto wav = dir / (stem + ".wav");
  try {
    write_segment_wav(wav, mic);
  } catch (const std::exception& e) {
    logger()->error("MeetingRecorder: WAV write failed for {}: {}", wav.string(), e.what());
    // The segment is not queued, because the finalizer would have no file to read.
    return;
  }
  // Stays empty when the loopback file could not be written; process_segment() then handles the
  // segment as a recording of the microphone alone.
  std::optional<std::filesystem::path> loop_wav;
  if (!loop.empty()) {
    const auto p = dir / (stem + "_loop.wav");
    try {
      write_segment_wav(p, loop);
      loop_wav = p;
    } catch (const std::exception& e) {
      logger()->error("MeetingRecorder: loop WAV write failed for {}: {}", p.string(), e.what());
    }
  }
  {
    std::lock_guard lock(queue_mutex_);
    std::size_t waiting = 0;
    // End markers are not counted, so max_queue limits segments alone.
    for (const auto& q : queue_)
      if (!q.end) ++waiting;
    if (waiting >= options_.max_queue) {
      logger()->error(
          "MeetingRecorder: finalize backlog full — dropping seg from queue (WAV still on disk, transcript will skip "
          "this segment)");
      return;
    }
    // The entry carries paths and not samples, so a long backlog costs little memory.
    queue_.push_back(QueueItem{index, wav, start, mic.size(), loop_wav, false});
  }
  queue_cv_.notify_all();
}

// Ends at the end marker and not at its stop event, so segments queued before the marker are still
// transcribed. An error in one segment is logged and the next one follows.
void MeetingRecorder::finalize_worker(const Event& stop) {
  while (true) {
    QueueItem item;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return !queue_.empty(); });
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Reports the freed place to stop(), which may be waiting on the same condition variable to
    // queue its marker.
    queue_cv_.notify_all();
    if (item.end) return;
    // After an abandoned stop the remaining segments are taken out unprocessed until the marker is
    // reached.
    if (abandon_.load()) continue;
    try {
      process_segment(item);
    } catch (const std::exception& e) {
      logger()->error("MeetingRecorder: finalize {} failed: {}", segment_stem(item.seg_index), e.what());
    }
  }
}

// A failed call gives an empty text, the same as silence. Such a turn can stay in the segment's
// event, but the final transcript leaves it out.
std::string MeetingRecorder::transcribe(std::span<const float> audio) {
  try {
    return std::string(text::trim(options_.transcribe_fn ? options_.transcribe_fn(audio) : std::string()));
  } catch (const std::exception& e) {
    logger()->warn("MeetingRecorder: transcribe call failed: {}", e.what());
    return {};
  }
}

// Appends one transcribed turn for each diarized span that is long enough, and an embedding where
// one can be had. emb_indices and embeddings run in parallel: entry k holds the position in
// `turns` that embedding k belongs to.
void MeetingRecorder::add_diarized_turns(std::span<const float> audio, const std::vector<DiarizedSegment>& diarized,
                                         std::vector<MeetingTurn>& turns, std::vector<std::int64_t>& emb_indices,
                                         std::vector<std::vector<float>>& embeddings) {
  for (const auto& d : diarized) {
    if (abandon_.load()) return;
    const double s = std::isfinite(d.start_sec) ? d.start_sec : 0.0;
    const double e = std::isfinite(d.end_sec) ? d.end_sec : 0.0;
    // The cap keeps the conversion to an integer in range for huge values. The end is clamped to
    // the audio, so the subspan below stays inside it; a non-finite end becomes 0 and fails the
    // length check.
    const auto from = static_cast<std::size_t>(std::max(0.0, std::min(s * MEETING_SAMPLE_RATE, 1e15)));
    const auto to = static_cast<std::size_t>(
        std::clamp(e * MEETING_SAMPLE_RATE, 0.0, static_cast<double>(audio.size())));
    if (to <= from || to - from < MIN_TURN_SAMPLES) continue;
    const auto span = audio.subspan(from, to - from);
    // The recogniser misses the first words of a turn that starts right at the first sample;
    // it hears each turn after half a second of silence, as file transcription does.
    std::vector<float> padded(TURN_LEAD_SILENCE_SAMPLES, 0.0f);
    padded.insert(padded.end(), span.begin(), span.end());
    // The times are those of the diarizer and do not include the added silence. The embedding
    // below is likewise taken from the unpadded span.
    turns.push_back({d.start_sec, d.end_sec, d.speaker_id, transcribe(padded)});
    if (!options_.extract_embedding_fn) continue;
    std::optional<std::vector<float>> emb;
    try {
      emb = options_.extract_embedding_fn(span);
    } catch (const std::exception& err) {
      logger()->warn("MeetingRecorder: embedding failed: {}", err.what());
    }
    if (!emb || emb->empty()) continue;
    // Vectors must match the length of the first one kept, and be finite, to be compared later. A
    // turn whose vector is refused keeps its text.
    if (!embeddings.empty() && emb->size() != embeddings.front().size()) continue;
    if (!std::all_of(emb->begin(), emb->end(), [](float x) { return std::isfinite(x); })) continue;
    // Turns without an embedding leave gaps: if the second of three turns has none, the indices
    // are 0 and 2.
    emb_indices.push_back(static_cast<std::int64_t>(turns.size() - 1));
    embeddings.push_back(std::move(*emb));
  }
}

// Turns one queued segment into an event with speaker turns. With a loopback file the microphone
// counts as one turn of the user and the loopback is split by speaker; without one the microphone
// itself is split. The embeddings file is written first, then the event is stored and appended to
// the JSONL file, and the callback comes last.
void MeetingRecorder::process_segment(const QueueItem& item) {
  const std::string stem = segment_stem(item.seg_index);
  const WavAudio mic = read_wav(item.wav_path);
  const std::span<const float> audio(mic.samples);
  SegmentEvent ev;
  ev.seg_index = item.seg_index;
  ev.wav_path = item.wav_path.string();
  ev.duration_sec = static_cast<double>(audio.size()) / MEETING_SAMPLE_RATE;
  ev.seg_start_sec = static_cast<double>(item.start_samples) / MEETING_SAMPLE_RATE;
  {
    std::lock_guard lock(state_mutex_);
    // The start time is worked out from the number of samples cut before this segment, not from
    // the clock at processing time, so a finalizer backlog does not shift it. A segment with 120
    // seconds before it starts two minutes after the meeting did.
    ev.started_at_iso = iso_utc(started_utc_ + std::chrono::microseconds(static_cast<long long>(
                                                   std::llround(ev.seg_start_sec * 1e6))));
  }
  std::vector<std::int64_t> emb_indices;
  std::vector<std::vector<float>> embeddings;
  if (item.loop_wav_path) {
    ev.loop_wav_path = item.loop_wav_path->string();
    if (std::string self = transcribe(audio); !self.empty())
      ev.turns.push_back({0.0, ev.duration_sec, SELF_SPEAKER_ID, std::move(self)});
    std::vector<float> loop;
    try {
      loop = read_wav(*item.loop_wav_path).samples;
    } catch (const std::exception& e) {
      logger()->warn("{}: loop WAV unreadable ({}); dropping loop track for this segment", stem, e.what());
    }
    if (!loop.empty()) {
      std::vector<DiarizedSegment> diarized;
      if (options_.diarize_full_audio_fn) {
        try {
          diarized = options_.diarize_full_audio_fn(loop);
        } catch (const std::exception& e) {
          logger()->warn("{}: loop diarisation failed ({}), single-speaker fallback", stem, e.what());
          diarized.clear();
        }
      }
      // A failed diarization and an empty result are treated alike: the whole track becomes one
      // turn of speaker 0.
      if (diarized.empty()) {
        if (std::string text = transcribe(loop); !text.empty())
          ev.turns.push_back({0.0, static_cast<double>(loop.size()) / MEETING_SAMPLE_RATE, 0, std::move(text)});
      } else {
        add_diarized_turns(loop, diarized, ev.turns, emb_indices, embeddings);
      }
    }
    // Order by start; positions in the embeddings archive follow the reordering.
    std::vector<std::size_t> order(ev.turns.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is stable, so the user's turn, added first with start 0, stays ahead of a loopback
    // turn that also starts at 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ev.turns[a].start_sec < ev.turns[b].start_sec; });
    std::vector<MeetingTurn> sorted;
    std::vector<std::int64_t> new_pos(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      // new_pos maps old positions to new ones. Turns starting at 0, 5 and 2 seconds are ordered
      // 0, 2, 1, so an embedding of old turn 1 now points to turn 2. Without this step voices
      // would be assigned to the wrong turns.
      new_pos[order[i]] = static_cast<std::int64_t>(i);
      sorted.push_back(ev.turns[order[i]]);
    }
    ev.turns = std::move(sorted);
    for (auto& idx : emb_indices) idx = new_pos[static_cast<std::size_t>(idx)];
  } else {
    std::vector<DiarizedSegment> diarized;
    if (options_.diarize_full_audio_fn) {
      try {
        diarized = options_.diarize_full_audio_fn(audio);
      } catch (const std::exception& e) {
        logger()->warn("{}: diarisation failed ({}), falling back to single-speaker", stem, e.what());
        diarized.clear();
      }
    }
    if (diarized.empty())
      ev.turns.push_back({0.0, ev.duration_sec, 0, transcribe(audio)});
    else
      add_diarized_turns(audio, diarized, ev.turns, emb_indices, embeddings);
  }
  if (!embeddings.empty()) {
    const auto path = item.wav_path.parent_path() / (stem + ".embeddings.npz");
    write_turn_embeddings(path, {emb_indices, embeddings});
    ev.raw_embeddings_path = path.string();
  }
  {
    // A stop that gave up waiting must see nothing more appear in the session.
    std::lock_guard lock(events_mutex_);
    if (abandon_.load()) return;
    // Stored in memory and appended to the file under one lock, so both list the segments in the
    // same order.
    events_.push_back(ev);
    append_jsonl(item.wav_path.parent_path() / TRANSCRIPT_JSONL_NAME, segment_event_to_json(ev));
  }
  // Outside the lock: the callback may ask for segments().
  if (options_.on_segment_done) {
    try {
      options_.on_segment_done(ev);
    } catch (const std::exception& e) {
      logger()->error("on_segment_done callback raised: {}", e.what());
    }
  }
}

// Ends the recording and returns the transcript's path, or nullopt when nothing was running, no
// segment was processed or writing failed. It blocks until the finalizer has ended. The sources
// close first, then the threads end from capture to finalizer.
std::optional<std::filesystem::path> MeetingRecorder::stop() {
  // The exchange lets one caller through when several stop at the same time. From here on
  // on_loopback() ignores new frames.
  if (!running_.exchange(false)) return std::nullopt;
  if (loopback_active_.load() && loopback_) {
    try {
      loopback_->stop();
    } catch (const std::exception& e) {
      logger()->warn("MeetingRecorder: loopback stop failed: {}", e.what());
    }
  }
  if (microphone_) {
    try {
      microphone_->stop();
    } catch (const std::exception& e) {
      logger()->warn("MeetingRecorder: stream close failed: {}", e.what());
    }
  }
  // The capture thread takes what the microphone delivered before it closed, then ends.
  capture_stop_ = true;
  ring_.notify();
  capture_thread_.stop();
  {
    std::lock_guard lock(mic_mutex_);
    running_ = false;
  }
  {
    // The capture thread has been joined and the microphone closed, so this read collects the last
    // samples before the final cuts.
    std::vector<float> rest(ring_.size());
    rest.resize(ring_.read(rest));
    std::lock_guard lock(mic_mutex_);
    mic_buffer_.insert(mic_buffer_.end(), rest.begin(), rest.end());
  }
  stop_rotator();
  try {
    while (true) {
      bool more = false;
      {
        std::lock_guard lock(mic_mutex_);
        // With 1000-sample segments and 2300 left, this cuts 1000, 1000 and a final 300. The
        // comparison is strict so that an exact 1000 goes to the final cut; otherwise that cut
        // would find an empty microphone buffer and return before taking the rest of the loopback.
        more = mic_buffer_.size() > segment_samples_;
      }
      cut_segment(!more);
      if (!more) break;
    }
  } catch (const std::exception& e) {
    logger()->error("MeetingRecorder: cutting the last segment failed: {}", e.what());
  }
  {
    std::unique_lock lock(queue_mutex_);
    // cut_segment() admits at most max_queue segments, and the limit here is one higher, which
    // leaves a place for the marker.
    queue_cv_.wait(lock, [&] { return queue_.size() < options_.max_queue + 1; });
    queue_.push_back(end_marker());
  }
  queue_cv_.notify_all();
  if (!finalizer_.join_for(std::chrono::milliseconds(static_cast<long long>(options_.finalize_timeout_sec * 1000)))) {
    logger()->warn("MeetingRecorder: finalize worker still running at stop()");
    // The finalizer completes the call it is in, but adds no event for it and skips the rest. The
    // join has no time limit, so a slow transcription still delays the return.
    abandon_ = true;
    finalizer_.join();
  }
  microphone_.reset();

  // Copied after the finalizer has ended, so the list no longer changes during the steps below.
  const std::vector<SegmentEvent> events = segments();
  const auto dir = *session_dir();
  std::optional<std::filesystem::path> transcript;
  try {
    // Must come before the transcript, which takes its speaker numbers and names from the maps
    // filled here.
    recluster(events);
    transcript = write_final_transcript(events);
  } catch (const std::exception& e) {
    logger()->error("MeetingRecorder: final transcript failed: {}", e.what());
    transcript.reset();
  }
  write_side_files();
  // Called after the side files are written, so the callback can find them next to the transcript.
  if (transcript && options_.on_meeting_done) {
    try {
      options_.on_meeting_done(*transcript);
    } catch (const std::exception& e) {
      logger()->error("on_meeting_done callback raised: {}", e.what());
    }
  }
  logger()->info("MeetingRecorder stopped: session={} segments={}", dir.filename().string(), events.size());
  return transcript;
}

// Gives speakers the same number throughout the meeting. Each segment was diarized by itself, so
// speaker 0 of one need not be speaker 0 of the next; the stored embeddings of all segments are
// therefore clustered together. With a voiceprint store the clusters are also matched to names.
void MeetingRecorder::recluster(const std::vector<SegmentEvent>& events) {
  global_ids_.clear();
  global_names_.clear();
  coverage_.reset();
  candidates_.clear();
  std::vector<std::pair<int, int>> keys;
  std::vector<std::vector<float>> rows;
  for (const auto& ev : events) {
    if (!ev.raw_embeddings_path) continue;
    const auto data = read_turn_embeddings(*ev.raw_embeddings_path, ev.turns.size());
    if (!data.ok()) {
      logger()->warn("MeetingRecorder: skipping embeddings of {}: {}", segment_stem(ev.seg_index), data.message());
      continue;
    }
    for (std::size_t i = 0; i < data->indices.size(); ++i) {
      if (!rows.empty() && data->embeddings[i].size() != rows.front().size()) continue;
      // keys and rows grow together: keys[i] names the segment and the turn that rows[i] came
      // from.
      keys.emplace_back(ev.seg_index, static_cast<int>(data->indices[i]));
      rows.push_back(data->embeddings[i]);
    }
  }
  // A single voice sample has nothing to be compared with. The maps stay empty, and the transcript
  // uses the segments' own speaker numbers.
  if (rows.size() < 2) return;
  // Unit length lets each turn weigh the same in the centroid sums below, whatever the size of its
  // raw vector.
  l2_normalize_rows(rows);
  const auto labels = renumber_by_first_appearance(
      Dendrogram::average_linkage(cosine_distances(rows)).labels_below(RECLUSTER_DISTANCE));
  int count = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    global_ids_[keys[i]] = labels[i];
    // Labels are numbered from 0 without gaps, in order of first appearance: clusters 5, 2, 5
    // become 0, 1, 0, so the count is the highest label plus one, here 2.
    count = std::max(count, labels[i] + 1);
  }
  if (!options_.voiceprint_store) return;
  try {
    std::vector<std::vector<float>> centroids(static_cast<std::size_t>(count),
                                              std::vector<float>(rows.front().size(), 0.0f));
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t k = 0; k < rows[i].size(); ++k) centroids[static_cast<std::size_t>(labels[i])][k] += rows[i][k];
    // The summed vectors are scaled to unit length instead of divided by their number, since just
    // the direction matters for cosine similarity.
    l2_normalize_rows(centroids);
    const auto ids = options_.voiceprint_store->identify_clusters(centroids);
    if (!ids.ok()) throw std::runtime_error(ids.message());
    std::vector<double> best(static_cast<std::size_t>(count), 0.0);
    for (const auto& r : *ids) {
      // cluster_idx is the position of the centroid passed in, so it has to be below count.
      // Clusters without a result keep a similarity of 0.
      best[static_cast<std::size_t>(r.cluster_idx)] = r.similarity;
      if (r.name) global_names_[r.cluster_idx] = *r.name;
    }
    std::string names = "{";
    for (const auto& [g, n] : global_names_) names += fmt::format("{}{}: '{}'", names.size() > 1 ? ", " : "", g, n);
    logger()->info("voiceprint identify: {}}}", names);
    std::vector<double> talk(static_cast<std::size_t>(count), 0.0);
    for (const auto& ev : events)
      for (std::size_t t = 0; t < ev.turns.size(); ++t) {
        // Turns without an embedding have no global number and are left out of the talk time; this
        // includes the user's own turn beside a loopback track. Overlapping turns count in full
        // for each speaker.
        const auto it = global_ids_.find({ev.seg_index, static_cast<int>(t)});
        if (it != global_ids_.end())
          talk[static_cast<std::size_t>(it->second)] += std::max(0.0, ev.turns[t].end_sec - ev.turns[t].start_sec);
      }
    Coverage cov;
    for (int g = 0; g < count; ++g) {
      // Unnamed speakers count toward the total as well: 300 s of a named and 100 s of an unnamed
      // speaker give 300 / 400, or 75%. The unnamed one is listed as a candidate if its time
      // reaches the minimum.
      cov.total += talk[static_cast<std::size_t>(g)];
      if (const auto it = global_names_.find(g); it != global_names_.end()) {
        cov.matched += talk[static_cast<std::size_t>(g)];
        cov.named.emplace_back(g, it->second, talk[static_cast<std::size_t>(g)]);
      } else if (talk[static_cast<std::size_t>(g)] >= ENROLLMENT_CANDIDATE_MIN_SEC) {
        candidates_.emplace_back(g, talk[static_cast<std::size_t>(g)], best[static_cast<std::size_t>(g)]);
      }
    }
    const double coverage = cov.total > 0 ? cov.matched / cov.total : 0.0;
    logger()->info("voiceprint coverage: {}% ({:.0f}s matched / {:.0f}s total)", pct(coverage * 100.0, 1), cov.matched,
                   cov.total);
    logger()->info("voiceprint active-learning: {} unnamed speaker(s) worth enrolling", candidates_.size());
    // Set last, so a failure in the matching leaves no coverage figure. The speaker numbers found
    // before it stay usable.
    coverage_ = std::move(cov);
  } catch (const std::exception& e) {
    logger()->warn("voiceprint identify failed: {}", e.what());
  }
}

// Writes the readable transcript, with global speaker numbers and names where recluster() found
// them. Without events no file is made and the result is nullopt.
std::optional<std::filesystem::path> MeetingRecorder::write_final_transcript(const std::vector<SegmentEvent>& events) {
  if (events.empty()) return std::nullopt;
  const std::string self_label = label_or("speaker_self", {}, "Я");
  std::string out = "# Meeting transcript\n\n";
  {
    std::lock_guard lock(state_mutex_);
    out += "_Started: " + iso_utc(started_utc_) + "_\n\n";
  }
  for (const auto& ev : events) {
    for (std::size_t t = 0; t < ev.turns.size(); ++t) {
      const MeetingTurn& turn = ev.turns[t];
      if (text::trim(turn.text).empty()) continue;
      int speaker = turn.speaker_id;
      if (speaker != SELF_SPEAKER_ID) {
        // The key is the turn's position in the event, so the turns must still be in the order
        // they had when their embeddings were stored.
        const auto it = global_ids_.find({ev.seg_index, static_cast<int>(t)});
        if (it != global_ids_.end()) speaker = it->second;
      }
      std::string label;
      if (speaker == SELF_SPEAKER_ID) {
        label = self_label;
      } else if (const auto n = global_names_.find(speaker); n != global_names_.end() && !global_ids_.empty()) {
        label = n->second;
      } else {
        // Speaker numbers start at 0 and labels at 1, so speaker 0 is shown as number 1.
        const std::string number = std::to_string(speaker + 1);
        label = label_or("speaker_unknown", {{"n", number}}, "Спикер " + number);
      }
      // Times count from the start of the meeting: a turn 12.4 s into a segment that begins at 600
      // s is printed as 00:10:12.
      out += fmt::format("**[{}] {}:** {}\n\n", hhmmss(ev.seg_start_sec + turn.start_sec), label, turn.text);
    }
  }
  // The check of the total also guards the division below against zero.
  if (coverage_ && coverage_->total > 0) {
    std::vector<std::string> names;
    for (const auto& [g, n, talk] : coverage_->named) names.push_back(n);
    out += fmt::format("---\n\n_Voice-print coverage: **{}%** ({:.0f}s / {:.0f}s named: {})_\n",
                       pct(coverage_->matched / coverage_->total * 100.0, 0), coverage_->matched, coverage_->total,
                       names.empty() ? std::string("—") : text::join(names, ", "));
  }
  const auto path = *session_dir() / TRANSCRIPT_FINAL_NAME;
  atomic_write_file(path, out);
  logger()->info("MeetingRecorder: wrote final transcript {}", path.string());
  return path;
}

// Writes the enrollment candidates and the voiceprint summary, each just when there is data for
// it. Each file has its own try block, so a failure with one does not keep the other from being
// written.
void MeetingRecorder::write_side_files() {
  const auto dir = *session_dir();
  JsonStyle style;
  style.indent = 1;
  if (!candidates_.empty()) {
    try {
      nlohmann::ordered_json j;
      j["min_talk_time_sec"] = ENROLLMENT_CANDIDATE_MIN_SEC;
      auto list = nlohmann::ordered_json::array();
      for (const auto& [g, talk, sim] : candidates_) {
        nlohmann::ordered_json c;
        c["global_id"] = g;
        c["talk_time_sec"] = talk;
        c["best_match_similarity"] = sim;
        // Both fields are written as null for every candidate, so the keys are present but a
        // reader gets the similarity without a name or centroid.
        c["best_match_name"] = nullptr;
        c["centroid_b64"] = nullptr;
        list.push_back(std::move(c));
      }
      j["candidates"] = std::move(list);
      atomic_write_file(dir / ENROLLMENT_CANDIDATES_NAME, dump_json(j, style));
    } catch (const std::exception& e) {
      logger()->warn("MeetingRecorder: writing {} failed: {}", ENROLLMENT_CANDIDATES_NAME, e.what());
    }
  }
  if (coverage_) {
    try {
      nlohmann::ordered_json j;
      j["total_speech_sec"] = coverage_->total;
      j["matched_speech_sec"] = coverage_->matched;
      // With no measured speech the coverage is given as 0, because a division by zero would not
      // yield a valid JSON number.
      j["coverage"] = coverage_->total > 0 ? coverage_->matched / coverage_->total : 0.0;
      auto named = nlohmann::ordered_json::array();
      for (const auto& [g, n, talk] : coverage_->named) {
        nlohmann::ordered_json s;
        s["global_id"] = g;
        s["name"] = n;
        s["talk_time_sec"] = talk;
        named.push_back(std::move(s));
      }
      j["enrolled_speakers"] = std::move(named);
      atomic_write_file(dir / MEETING_SUMMARY_NAME, dump_json(j, style));
    } catch (const std::exception& e) {
      logger()->warn("MeetingRecorder: writing {} failed: {}", MEETING_SUMMARY_NAME, e.what());
    }
  }
}

}  // namespace delvanook
