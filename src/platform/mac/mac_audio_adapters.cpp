/*
 * Watches for microphone changes and captures system audio on macOS, each with a worker thread of
 * its own. The monitor compares successive name lists and calls back when they differ. The capture
 * takes blocks from the framework into a bounded queue, and a drain thread hands them to the
 * consumer. In both, callbacks are copied under a lock and run without it, so a slow consumer does
 * not block the other threads.
 */
#include "platform/mac/mac_audio_adapters.h"

#include <algorithm>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.mac"); }

std::string cut(const std::string& text, std::size_t n) { return text::truncate_codepoints(text, n); }

}  // namespace

// --- hot-plug ----------------------------------------------------------------------------------

MacAudioHotplugMonitor::MacAudioHotplugMonitor(std::function<std::vector<std::string>()> list_microphones,
                                               std::chrono::milliseconds interval)
    : list_(std::move(list_microphones)), interval_(interval) {}

MacAudioHotplugMonitor::~MacAudioHotplugMonitor() { stop(); }

std::vector<std::string> MacAudioHotplugMonitor::signature() const {
  std::vector<std::string> names;
  try {
    names = list_();
  } catch (const std::exception& e) {
    log()->debug("MacAudioHotplugMonitor: device query failed: {}", e.what());
  }
  // Sorted so that the same devices listed in another order do not count as a change.
  std::sort(names.begin(), names.end());
  return names;
}

// While the poll thread is running this only swaps the callback, which the next detected change
// will use.
void MacAudioHotplugMonitor::start(ChangeCallback on_change) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(on_change);
  if (running_.load()) return;
  // run() clears running_ while holding mutex_, so seeing it false under the lock means that
  // thread no longer needs the lock and the join cannot deadlock.
  if (thread_.joinable()) thread_.join();  // a poll thread that stopped itself
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

// The thread is moved out and joined after the lock is released, because run() has to take mutex_
// again to notice stop_. The notification ends the wait at once instead of after a full interval.
void MacAudioHotplugMonitor::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    callback_ = nullptr;
    wake_.notify_all();
    // Called from the callback itself: the thread ends on its own and is joined later.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) worker = std::move(thread_);
  }
  if (worker.joinable()) worker.join();
}

void MacAudioHotplugMonitor::run() {
  // The starting list is the baseline, so devices already present are not reported.
  auto previous = signature();
  std::unique_lock lock(mutex_);
  // wait_for returns false when the interval passes, which means it is time to poll, and true once
  // stop_ is set.
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    // The device query runs unlocked so that stop() can set its flag meanwhile; stop_ is therefore
    // checked again afterwards.
    lock.unlock();
    auto now = signature();
    lock.lock();
    if (stop_) break;
    if (now == previous) continue;
    log()->info("MacAudioHotplugMonitor: device list changed (was {} devices, now {})", previous.size(), now.size());
    // Updated before the callback runs, so a callback that throws is not called again for the same
    // change.
    previous = std::move(now);
    ChangeCallback callback = callback_;
    // The callback may call stop(), which locks mutex_, so the lock must not be held here.
    lock.unlock();
    try {
      if (callback) callback();
    } catch (const std::exception& e) {
      log()->error("MacAudioHotplugMonitor: callback failed: {}", e.what());
    }
    lock.lock();
  }
  running_ = false;
}

// --- loopback ----------------------------------------------------------------------------------

MacLoopbackCapture::MacLoopbackCapture(std::shared_ptr<MacScreenCaptureApi> api) : api_(std::move(api)) {}

// The stream's block handler and the drain thread both use this object, so they have to end before
// its members are destroyed.
MacLoopbackCapture::~MacLoopbackCapture() { stop(); }

std::vector<LoopbackDevice> MacLoopbackCapture::list_devices() const {
  return {LoopbackDevice{.token = {"default", "mac"},
                         .label = "System default output (ScreenCaptureKit)",
                         .is_default = true,
                         .is_headphones = std::nullopt}};
}

// Only logs. A token from another platform does not stop the check or the capture.
void MacLoopbackCapture::note_token(const std::optional<OpaqueDeviceToken>& token, bool starting) const {
  if (token && token->platform != "mac")
    log()->warn("system_audio device token is from '{}' platform — falling back to default{}", token->platform,
                starting ? "; using default anyway" : "");
}

// Goes from cheap to costly: framework availability first, then a content request of up to two
// seconds. No answer in time and an answer carrying an error give different reasons, and a thrown
// exception also becomes a failed check.
DeviceCheck MacLoopbackCapture::check_device(const std::optional<OpaqueDeviceToken>& token) const {
  note_token(token, false);
  try {
    if (const auto reason = api_->unavailable_reason())
      return {false, cut("ScreenCaptureKit unavailable: " + *reason, 120)};
    MacScreenCaptureApi::Content content;
    try {
      content = api_->shareable_content(2s);
    } catch (const std::exception& e) {
      return {false, cut(std::string("SCShareableContent invocation failed: ") + e.what(), 120)};
    }
    if (!content.answered) return {false, "ScreenCaptureKit probe timed out"};
    if (content.error) return {false, cut("Screen Recording permission denied: " + *content.error, 120)};
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, cut(std::string("ScreenCaptureKit probe failed: ") + e.what(), 140)};
  }
}

bool MacLoopbackCapture::start(const std::optional<OpaqueDeviceToken>& token, AudioCallback on_audio) {
  {
    std::lock_guard lock(mutex_);
    if (recording_) return false;
    // Claimed before the slow framework calls, so a second start() returns false and leaves the
    // first callback in place.
    recording_ = true;
    callback_ = std::move(on_audio);
  }
  note_token(token, true);
  {
    // Has to come before start_stream, which may deliver blocks at once; clearing the queue keeps
    // leftovers of an earlier run from the new callback.
    std::lock_guard lock(queue_mutex_);
    stop_ = false;
    queue_.clear();
  }
  // Undoes the claim so that start() can be tried again. It locks mutex_, so it must be called
  // without that lock.
  const auto fail = [this](const std::string& error) {
    log()->warn("MacLoopbackCapture: stream setup failed: {}", error);
    std::lock_guard lock(mutex_);
    recording_ = false;
    callback_ = nullptr;
    return false;
  };
  try {
    const auto content = api_->shareable_content(2s);
    if (!content.answered || content.error) return fail("SCShareableContent fetch failed at stream-setup");
    if (content.displays == 0) return fail("ScreenCaptureKit reported zero displays");
    if (const auto error = api_->start_stream([this](std::vector<float> block) { push(std::move(block)); }, 2s))
      return fail(*error);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  log()->info("MacLoopbackCapture: SCStream started");
  // Blocks that arrive before this thread runs wait in the queue.
  drain_ = std::thread([this] { drain(); });
  return true;
}

void MacLoopbackCapture::push(std::vector<float> block) {
  if (block.empty()) return;
  std::lock_guard lock(queue_mutex_);
  // The newest block is the one dropped: with 64 waiting, the 65th is discarded and counted, and
  // the delivery thread does not wait for space.
  if (queue_.size() >= MAC_LOOPBACK_QUEUE_BLOCKS) {
    ++dropped_;
    log()->debug("MacLoopbackCapture: chunk queue full, dropping frame");
    return;
  }
  queue_.push_back(std::move(block));
  queue_cv_.notify_one();
}

void MacLoopbackCapture::drain() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait_for(lock, 500ms, [this] { return stop_ || !queue_.empty(); });
    // Checked before the queue, so blocks still waiting at stop are not delivered.
    if (stop_) return;
    if (queue_.empty()) continue;
    std::vector<float> block = std::move(queue_.front());
    queue_.pop_front();
    // Released before mutex_ is taken and the callback runs, so push() can go on queueing and the
    // two mutexes are never held together.
    lock.unlock();
    AudioCallback callback;
    {
      std::lock_guard guard(mutex_);
      callback = callback_;
    }
    try {
      if (callback) callback(block);
    } catch (const std::exception& e) {
      log()->error("MacLoopbackCapture: audio callback failed: {}", e.what());
    }
    lock.lock();
  }
}

// Also works when nothing was started. It must not be called from the audio callback, because it
// joins the thread that runs it. A stream that fails to stop is logged and the rest of the
// shutdown still happens.
void MacLoopbackCapture::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
    queue_cv_.notify_all();
  }
  try {
    if (const auto error = api_->stop_stream(2s)) log()->warn("MacLoopbackCapture: stream stop failed: {}", *error);
  } catch (const std::exception& e) {
    log()->warn("MacLoopbackCapture: stream stop failed: {}", e.what());
  }
  if (drain_.joinable()) drain_.join();
  std::lock_guard lock(mutex_);
  // Cleared only after the join, so start() refuses until the old drain thread is gone.
  recording_ = false;
  callback_ = nullptr;
}

}  // namespace delvanook
