/*
 * Turns microphone buffers into wake-word callbacks. start() prepares state under the locks, warms
 * the engine up and opens a stream; each buffer then passes through on_buffer (mono, resample,
 * gain, cut into chunks) and process_chunk (score, apply the rule), and detected words are queued
 * for a separate dispatcher thread. Each opened stream carries a generation number, and raising
 * the counter makes buffers of older streams be ignored. load_models() has to succeed before
 * start() does anything. mutex_ is taken before stream_mutex_ or state_mutex_ where they nest, so
 * keep that order.
 */
#include "infra/wakeword/wakeword_listener.h"

#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "common/program_files.h"
#include "common/worker_thread.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "wakeword";
constexpr const char* MEL_MODEL = "melspectrogram.onnx";
constexpr const char* EMBEDDING_MODEL = "embedding_model.onnx";
// Counted in scored chunks: 125 chunks of 80 ms give one periodic debug line about every 10
// seconds.
constexpr long long LOG_EVERY = 125;

std::string device_text(std::optional<int> d) { return d ? std::to_string(*d) : std::string("default"); }

// Mono float -1..1 of one buffer in any of the library's formats.
std::vector<float> to_mono(const CaptureBlock& b) {
  // Interleaved channels are summed into their frame and then divided by the channel count. With
  // two int16 channels holding 16384 and 0, the frame becomes (0.5 + 0) / 2 = 0.25. A format
  // outside the switch yields silence.
  std::vector<float> out(b.frames, 0.0f);
  // A channel count of zero or less is treated as one, which keeps the index division below valid.
  const int ch = std::max(1, b.channels);
  const std::size_t total = b.frames * static_cast<std::size_t>(ch);
  auto sample = [&](std::size_t i) -> double {
    switch (b.format) {
      case SampleFormat::float32: return static_cast<const float*>(b.data)[i];
      case SampleFormat::float64: return static_cast<const double*>(b.data)[i];
      case SampleFormat::int16: return static_cast<const std::int16_t*>(b.data)[i] / 32768.0;
      case SampleFormat::int32: return static_cast<const std::int32_t*>(b.data)[i] / 2147483648.0;
    }
    return 0.0;
  };
  for (std::size_t i = 0; i < total; ++i) out[i / static_cast<std::size_t>(ch)] += static_cast<float>(sample(i));
  if (ch > 1)
    for (auto& x : out) x /= static_cast<float>(ch);
  return out;
}

// Root mean square in int16 units, summed in double so long chunks cannot overflow. Samples 3 and
// 4 give sqrt(25 / 2), about 3.54; an empty chunk gives 0.
double rms_of(std::span<const std::int16_t> chunk) {
  double sum = 0.0;
  for (auto s : chunk) sum += static_cast<double>(s) * s;
  return chunk.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(chunk.size()));
}

std::string scores_text(const std::map<std::string, double>& scores) {
  std::string out;
  for (const auto& [w, s] : scores) out += fmt::format("{}{}={:.3f}", out.empty() ? "" : ", ", w, s);
  return out;
}

// Dispatcher threads whose listener was destroyed from inside their own callback: a thread
// cannot join itself, so they are joined when the program ends.
struct Orphans {
  std::mutex mutex;
  std::vector<std::thread> threads;
  ~Orphans() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// Built on first use and destroyed at program exit, where the joins happen. A callback that never
// returns would therefore hold up the exit.
Orphans& orphans() {
  static Orphans o;
  return o;
}

}  // namespace

// Kept in a shared_ptr that the dispatcher thread also holds, so the queue, the lock and the
// callback outlive a listener destroyed from inside its own callback.
struct WakeWordListener::Dispatch {
  std::function<void(const std::string&)> callback;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool stop = false;

  void loop() {
    set_current_thread_name("wakeword-cb");
    for (;;) {
      std::string word;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return stop || !queue.empty(); });
        // Stop wins over queued words: whatever is still waiting when the listener is destroyed is
        // dropped, not delivered.
        if (stop || queue.empty()) return;
        word = std::move(queue.front());
        queue.pop_front();
      }
      // The lock is already released here, so the audio thread can queue more words while a slow
      // callback runs. Exceptions are caught because one escaping a thread function would
      // terminate the program.
      try {
        if (callback) callback(word);
      } catch (const std::exception& e) {
        get_logger(LOGGER)->error("wake-word callback failed: {}", e.what());
      } catch (...) {
        get_logger(LOGGER)->error("wake-word callback failed");
      }
    }
  }
};

// The initialisers read options_, not the moved-from parameter, which relies on options_ being
// declared before gain_, rule_ and device_.
WakeWordListener::WakeWordListener(std::shared_ptr<AudioDevices> devices, WakeWordListenerOptions options)
    : devices_(std::move(devices)),
      options_(std::move(options)),
      gain_(options_.gain),
      rule_(options_.cooldown_sec, options_.consecutive_chunks),
      device_(options_.device) {
  dispatch_ = std::make_shared<Dispatch>();
  dispatch_->callback = options_.on_wakeword;
  // The thread captures only the shared Dispatch, not the listener, so its loop never touches a
  // destroyed object.
  dispatcher_ = std::thread([d = dispatch_] { d->loop(); });
}

WakeWordListener::~WakeWordListener() {
  // The stream is closed first so that no new words are queued while the dispatcher is being shut
  // down.
  stop();
  {
    std::lock_guard lock(dispatch_->mutex);
    dispatch_->stop = true;
  }
  dispatch_->cv.notify_all();
  if (!dispatcher_.joinable()) return;
  // True when the owner destroys the listener from within on_wakeword. Joining here would make the
  // thread wait for itself, so the handle is parked; the loop ends once the callback returns and
  // it sees the stop flag.
  if (dispatcher_.get_id() == std::this_thread::get_id()) {
    std::lock_guard lock(orphans().mutex);
    orphans().threads.push_back(std::move(dispatcher_));
  } else {
    dispatcher_.join();
  }
}

// Seconds on the steady clock since construction, so wall-clock changes do not disturb the rule's
// timing. rule_.begin and rule_.on_scores must both use this time base.
double WakeWordListener::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

fs::path WakeWordListener::resolved_model_dir() const {
  const fs::path dir = options_.model_dir;
  if (dir.is_absolute()) return dir;
  if (!options_.resource_dir.empty()) return options_.resource_dir / dir;
  if (auto found = find_program_file(dir)) return *found;
  // The error_code overload keeps a failing current-folder lookup from throwing.
  std::error_code ec;
  return fs::current_path(ec) / dir;
}

Status WakeWordListener::load_models() {
  auto log = get_logger(LOGGER);
  try {
    const fs::path dir = resolved_model_dir();
    for (const char* name : {MEL_MODEL, EMBEDDING_MODEL}) {
      if (!fs::is_regular_file(dir / name))
        return Status::error(ErrorKind::not_found, "Feature model not found: " + (dir / name).string());
    }
    std::vector<fs::path> classifiers;
    // With the error_code, an unreadable folder gives an empty iteration and ends in the "No wake
    // word models" status below.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const fs::path& p = entry.path();
      if (p.extension() != ".onnx" || p.filename() == MEL_MODEL || p.filename() == EMBEDDING_MODEL) continue;
      if (!entry.is_regular_file()) continue;
      classifiers.push_back(p);
    }
    // Directory order is unspecified, so sorting gives the engine the same classifier order on
    // every load.
    std::sort(classifiers.begin(), classifiers.end());
    std::vector<fs::path> usable;
    for (const auto& p : classifiers) {
      // Unsuitable models are filtered out here because the KeywordEngine constructor throws on
      // them, and one stray file would otherwise fail the whole load.
      const std::string problem = KeywordEngine::keyword_classifier_problem(p);
      if (problem.empty()) {
        usable.push_back(p);
      } else {
        log->warn("Skipping {}: not a keyword classifier ({})", p.filename().string(), problem);
      }
    }
    if (usable.empty()) return Status::error(ErrorKind::not_found, "No wake word models found in " + dir.string());
    std::unique_ptr<KeywordScorer> engine =
        options_.make_engine ? options_.make_engine(dir / MEL_MODEL, dir / EMBEDDING_MODEL, usable)
                             : std::make_unique<KeywordEngine>(dir / MEL_MODEL, dir / EMBEDDING_MODEL, usable);
    std::string names;
    for (const auto& n : engine->model_names()) names += (names.empty() ? "" : ", ") + n;
    {
      // The engine is built and its names read before the lock is taken, so slow loading blocks
      // nobody and a failed load leaves engine_ untouched.
      std::lock_guard lock(mutex_);
      engine_ = std::move(engine);
    }
    log->info("Wake word models loaded: {}", names);
    return Status::success();
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::failed, e.what());
  }
}

bool WakeWordListener::is_loaded() const {
  std::lock_guard lock(mutex_);
  return engine_ != nullptr;
}

bool WakeWordListener::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Picks the rate to open the device with: 16 kHz if the probe accepts it, otherwise the device's
// default rate. The returned device stays absent when the argument was, so the system default is
// still chosen at open time.
WakeWordListener::DeviceParams WakeWordListener::device_params(std::optional<int> device) {
  DeviceParams p;
  p.device = device;
  std::optional<int> index = device ? device : devices_->get_default_input_device();
  if (!index) return p;
  try {
    devices_->probe_input_settings(*index, 1, SAMPLE_RATE);
    return p;
  } catch (const std::exception&) {
  }
  double rate = 0.0;
  for (const auto& d : devices_->get_input_devices())
    if (d.index == *index) rate = d.default_samplerate;
  // With no usable default rate the 16 kHz values are kept, and opening the stream decides whether
  // they work.
  if (rate <= 0.0) return p;
  p.rate = static_cast<int>(rate);
  // Scales the block so that it still lasts 80 ms: at 44100 Hz, 44100 * 1280 / 16000 = 3528
  // frames.
  p.block = static_cast<unsigned long>(static_cast<long long>(p.rate) * CHUNK_SIZE / SAMPLE_RATE);
  get_logger(LOGGER)->info("Device {} doesn't support {}Hz, using {}Hz with resampling", device_text(device),
                           SAMPLE_RATE, p.rate);
  return p;
}

std::vector<float> WakeWordListener::record_warmup(const DeviceParams& params) {
  struct Capture {
    std::mutex m;
    std::vector<float> samples;
  };
  // Shared with the stream callback, so the buffer stays valid for as long as either side holds
  // it.
  auto capture = std::make_shared<Capture>();
  const std::size_t wanted = static_cast<std::size_t>(options_.warmup_sec * params.rate);
  auto opened = devices_->open_input_stream(
      params.device, params.rate, 1, "float32",
      [capture](const CaptureBlock& b) {
        auto mono = to_mono(b);
        std::lock_guard lock(capture->m);
        capture->samples.insert(capture->samples.end(), mono.begin(), mono.end());
      },
      params.block);
  // Allows one second beyond the requested length for the device to deliver. If the time runs out,
  // a shorter recording is accepted; only a completely empty one throws.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.warmup_sec + 1.0);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(capture->m);
      if (capture->samples.size() >= wanted) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  opened.stream->close();
  std::lock_guard lock(capture->m);
  if (capture->samples.empty()) throw std::runtime_error("no audio arrived");
  capture->samples.resize(std::min(capture->samples.size(), wanted));
  return capture->samples;
}

// Feeds room sound through the engine and discards the scores, so its streaming state is filled
// before detection begins. The caller holds mutex_ and state_mutex_; the recording uses its own
// stream and buffer and does not go through on_buffer.
void WakeWordListener::warm_up_locked(const DeviceParams& params) {
  if (options_.warmup_sec <= 0.0) return;
  std::vector<std::int16_t> converted;
  try {
    std::vector<float> audio = record_warmup(params);
    const auto [up, down] = RatioResampler::ratio_to_16k(params.rate);
    if (up != down) audio = resampler_.process(audio, up, down);
    converted = gain_.convert(audio);
  } catch (const std::exception& e) {
    get_logger(LOGGER)->warn("OWW warmup mic recording failed ({}), using silence", e.what());
    // Rounded down to whole chunks: 5 s at 16 kHz is 62.5 chunks, so 62 * 1280 = 79360 zero
    // samples.
    converted.assign(static_cast<std::size_t>(options_.warmup_sec * SAMPLE_RATE / CHUNK_SIZE) * CHUNK_SIZE, 0);
  }
  for (std::size_t i = 0; i + CHUNK_SIZE <= converted.size(); i += CHUNK_SIZE) {
    try {
      engine_->predict(std::span<const std::int16_t>(converted.data() + i, CHUNK_SIZE));
    } catch (const std::exception& e) {
      get_logger(LOGGER)->debug("warm-up chunk failed: {}", e.what());
    }
  }
}

void WakeWordListener::start(std::optional<std::vector<std::string>> listen_for, bool resume) {
  auto log = get_logger(LOGGER);
  std::optional<int> configured;
  {
    std::lock_guard dl(device_mutex_);
    configured = device_;
  }
  DeviceParams params;
  {
    std::lock_guard lock(mutex_);
    // Checked under mutex_, which stays held through the warm-up, so a second concurrent start
    // waits and then returns here.
    if (running_) return;
    if (!engine_) {
      log->warn("Cannot start: OWW models not loaded");
      return;
    }
    {
      std::lock_guard sl(stream_mutex_);
      if (stream_) {
        log->warn("start(): stale stream object found, closing before reopen");
        // Raising the generation before closing makes late buffers of the old stream fail the
        // check in on_buffer.
        ++generation_;
        stream_->close();
        stream_.reset();
      }
    }
    params = device_params(configured);
    {
      std::lock_guard state(state_mutex_);
      rule_.set_active_words(listen_for);
      pending_.clear();
      chunk_count_ = 0;
      rule_.clear_counters();
      gain_.reset();
      paused_ = false;
      try {
        engine_->reset();
      } catch (const std::exception& e) {
        log->debug("engine reset failed: {}", e.what());
      }
      warm_up_locked(params);
      // Runs after the warm-up so that the exclusion window starts now and is not used up by the
      // seconds spent recording.
      rule_.begin(now(), resume ? RESUME_EXCLUSION_SEC : EXCLUSION_SEC);
    }
    running_ = true;
    // Set before the stream opens, because on_buffer drops buffers while this flag is false.
    running_flag_ = true;
  }

  {
    std::lock_guard dl(device_mutex_);
    // The device that last opened successfully is preferred over the configured one. set_device()
    // and on_devices_changed() clear this cache, so a new choice is not overridden by it.
    if (last_working_device_ && last_working_device_ != params.device) {
      log->info("Wake-word: trying cached working device {} first (configured={})", *last_working_device_,
                device_text(configured));
      params = device_params(last_working_device_);
    }
  }
  try {
    const long long gen = ++generation_;
    auto opened = devices_->open_input_stream(
        params.device, params.rate, 1, "float32", [this, gen](const CaptureBlock& b) { on_buffer(b, gen); },
        params.block);
    {
      std::lock_guard dl(device_mutex_);
      last_working_device_ = opened.device;
    }
    {
      std::lock_guard state(state_mutex_);
      // Computed from the rate the stream really opened with, which may differ from the requested
      // one. Equal up and down values make on_buffer skip resampling.
      const auto [up, down] = RatioResampler::ratio_to_16k(opened.samplerate);
      up_ = up;
      down_ = down;
      stream_rate_ = opened.samplerate;
    }
    {
      std::lock_guard sl(stream_mutex_);
      stream_ = std::move(opened.stream);
    }
    std::string words;
    {
      std::lock_guard state(state_mutex_);
      words = describe_words(rule_.active_words());
    }
    log->info("Wake word listener started (device={}, sr={}, ch={}, gain={:.1f}x, listening for: {})",
              opened.device, opened.samplerate, opened.channels, options_.gain, words);
  } catch (const std::exception& e) {
    log->error("Failed to start wake word stream: {}", e.what());
    std::lock_guard lock(mutex_);
    // Undoes the flags set before the open, so that a later start() can try again.
    running_ = false;
    running_flag_ = false;
  }
}

void WakeWordListener::close_stream() {
  std::unique_ptr<InputStream> stream;
  {
    std::lock_guard sl(stream_mutex_);
    // The stream is moved out under the lock and closed outside it, so a slow close does not block
    // others who need stream_mutex_, and two callers cannot close the same stream.
    stream = std::move(stream_);
  }
  if (stream) {
    try {
      stream->close();
    } catch (const std::exception&) {
    }
  }
}

void WakeWordListener::stop() {
  bool was_running = false;
  {
    std::lock_guard lock(mutex_);
    was_running = running_;
    running_ = false;
    running_flag_ = false;
    // Flags and generation change before the stream closes, so buffers that arrive during the
    // close are discarded.
    ++generation_;
  }
  close_stream();
  if (was_running) get_logger(LOGGER)->info("Wake word listener stopped");
}

void WakeWordListener::pause_detection(bool release_stream) {
  paused_ = true;
  {
    std::lock_guard state(state_mutex_);
    // Clears partial runs of high scores, so chunks from before the pause cannot count towards a
    // detection after it.
    rule_.clear_counters();
  }
  bool has_stream = false;
  {
    std::lock_guard sl(stream_mutex_);
    has_stream = stream_ != nullptr;
  }
  if (release_stream && has_stream) {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      running_flag_ = false;
      ++generation_;
    }
    close_stream();
    get_logger(LOGGER)->info("Wake word detection paused (stream released)");
  } else {
    get_logger(LOGGER)->info("Wake word detection paused (stream stays active)");
  }
}

void WakeWordListener::resume_detection(std::optional<std::vector<std::string>> listen_for) {
  std::string words;
  {
    std::lock_guard state(state_mutex_);
    // An absent list keeps the current words here, unlike in start(). This method does not open a
    // stream; after a pause that released it, start() is needed.
    if (listen_for) rule_.set_active_words(listen_for);
    rule_.clear_counters();
    paused_ = false;
    words = describe_words(rule_.active_words());
  }
  get_logger(LOGGER)->info("Wake word detection resumed (listening for: {})", words);
}

void WakeWordListener::set_device(std::optional<int> device) {
  std::lock_guard dl(device_mutex_);
  device_ = device;
  last_working_device_.reset();
}

void WakeWordListener::on_devices_changed() {
  std::lock_guard dl(device_mutex_);
  last_working_device_.reset();
}

void WakeWordListener::reset_agc() {
  std::lock_guard state(state_mutex_);
  gain_.reset();
}

std::pair<int, int> WakeWordListener::resample_ratio() const {
  std::lock_guard state(state_mutex_);
  return {up_, down_};
}

std::map<std::string, double> WakeWordListener::predict(std::span<const std::int16_t> chunk) {
  std::shared_ptr<KeywordScorer> engine;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared_ptr keeps the engine alive and lets mutex_ go before scoring, so a long
    // predict does not block start or stop.
    engine = engine_;
  }
  if (!engine) throw std::runtime_error("the wake-word models are not loaded");
  return engine->predict(chunk);
}

void WakeWordListener::reset_engine() {
  std::shared_ptr<KeywordScorer> engine;
  {
    std::lock_guard lock(mutex_);
    engine = engine_;
  }
  if (!engine) throw std::runtime_error("the wake-word models are not loaded");
  engine->reset();
}

void WakeWordListener::on_buffer(const CaptureBlock& block, long long generation) {
  if (generation != generation_.load()) return;  // a late buffer of a replaced stream
  auto log = get_logger(LOGGER);
  std::lock_guard state(state_mutex_);
  if (chunk_count_ < 5) {
    log->info("OWW callback: frames={}, shape=({}, {}), dtype={}, running={}, generation={}", block.frames,
              block.frames, block.channels, sample_format_name(block.format), running_flag_.load(), generation);
  }
  // Checked again because stop() or a new start() may have happened while this thread waited for
  // state_mutex_.
  if (!running_flag_.load() || generation != generation_.load()) return;
  std::vector<float> mono = to_mono(block);
  if (up_ != down_) mono = resampler_.process(mono, up_, down_);
  const auto converted = gain_.convert(mono);
  pending_.insert(pending_.end(), converted.begin(), converted.end());
  // Chunks are cut independently of buffer size and the remainder waits for the next buffer: 3000
  // pending samples give two chunks, 2560 are erased and 440 stay.
  std::size_t used = 0;
  for (; used + CHUNK_SIZE <= pending_.size(); used += CHUNK_SIZE)
    process_chunk(std::span<const std::int16_t>(pending_.data() + used, CHUNK_SIZE));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void WakeWordListener::process_chunk(std::span<const std::int16_t> chunk) {
  auto log = get_logger(LOGGER);
  std::map<std::string, double> scores;
  try {
    scores = engine_->predict(chunk);
  } catch (const std::exception& e) {
    if (chunk_count_ < 5) log->warn("OWW predict failed on chunk {}: {}", chunk_count_.load(), e.what());
    // A failed chunk is dropped without being counted and without reaching the rule; the next
    // chunk is scored as usual.
    return;
  }
  const long long n = ++chunk_count_;
  const double rms = rms_of(chunk);
  if (n <= 3) log->info("OWW chunk {}: rms={:.0f}, scores: {}", n, rms, scores_text(scores));
  // Paused chunks are still scored, which keeps the engine's streaming state current for the
  // resume; only the detection rule is skipped.
  if (paused_) {
    if (n % LOG_EVERY == 0) log->debug("OWW chunk {} (paused): {}", n, scores_text(scores));
    return;
  }
  double best = 0.0;
  for (const auto& [w, s] : scores) best = std::max(best, s);
  // These levels affect logging only; whether a word fires is decided by rule_ below.
  if (n % LOG_EVERY == 0 || best > 0.01 || rms > 5000.0)
    log->debug("OWW chunk {}: rms={:.0f}, scores: {}", n, rms, scores_text(scores));
  for (auto& d : rule_.on_scores(scores, now())) {
    log->info("Wake word detected: '{}' (score={:.3f}, {})", d.word, d.score, d.trigger);
    dispatch(std::move(d.word));
  }
}

// Runs on the audio thread, so it only queues the word and wakes the dispatcher, leaving the
// owner's callback to run elsewhere.
void WakeWordListener::dispatch(std::string word) {
  {
    std::lock_guard lock(dispatch_->mutex);
    dispatch_->queue.push_back(std::move(word));
  }
  dispatch_->cv.notify_one();
}

}  // namespace delvanook
