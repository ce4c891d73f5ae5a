/*
 * Runs one worker thread per start..stop span, which calls the callback with zeros until told to
 * stop. start() creates a Run and shares it with the worker, and stop() detaches both from the
 * object before waiting. A worker that cannot be joined in time is parked in lingering_ and
 * collected by a later start() or the destructor. mutex_ guards the object's handles, while each
 * Run has its own mutex for the callback.
 */
#include "platform/reference/silent_loopback.h"

#include <exception>

#include "common/event.h"
#include "common/logging.h"
#include "common/worker_thread.h"

namespace delvanook::reference {

// State of one start..stop span, shared with its worker so that a worker that outlives its
// stop() never sees the stop flag or callback of a later run.
struct SilentLoopback::Run {
  Event stop;
  Event finished;
  std::mutex mutex;
  std::shared_ptr<const AudioCallback> callback;

  // Hands out shared ownership, so a callback in progress stays alive after stop() drops it. The
  // lock ends before the call, so the callback may itself call stop().
  std::shared_ptr<const AudioCallback> current_callback() {
    std::lock_guard lock(mutex);
    return callback;
  }
};

namespace {

std::vector<LoopbackDevice> default_devices() {
  return {LoopbackDevice{
      .token = OpaqueDeviceToken{.value = "fake-default-speaker", .platform = "win"},
      .label = "Fake Default Speaker",
      .is_default = true,
      .is_headphones = false,
  }};
}

// An exception leaving a thread function would end the process, so the worker logs it and carries
// on with the next block.
void call_safely(const AudioCallback& callback, std::span<const float> frames) {
  try {
    callback(frames);
  } catch (const std::exception& e) {
    get_logger("platform")->debug("SilentLoopback callback failed: {}", e.what());
  } catch (...) {
    get_logger("platform")->debug("SilentLoopback callback failed with an unknown error");
  }
}

}  // namespace

SilentLoopback::SilentLoopback(std::vector<LoopbackDevice> devices)
    : devices_(devices.empty() ? default_devices() : std::move(devices)) {}

SilentLoopback::~SilentLoopback() {
  // Runs before the lock below because stop() takes mutex_ itself. It may also add to lingering_,
  // which the loop then joins without a time limit.
  stop();
  std::lock_guard lock(mutex_);
  for (auto& [run, thread] : lingering_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

DeviceCheck SilentLoopback::check_device(const std::optional<OpaqueDeviceToken>&) const {
  return DeviceCheck{.ok = true, .error_message = ""};
}

bool SilentLoopback::start(const std::optional<OpaqueDeviceToken>&, AudioCallback on_audio) {
  std::lock_guard lock(mutex_);
  _reap_finished_locked();
  if (run_ && !run_->finished.is_set()) return false;
  if (worker_.joinable()) worker_.join();  // ended on its own; nothing left to wait for
  auto run = std::make_shared<Run>();
  // With an empty function the callback stays null: the worker still runs, and push_audio() does
  // nothing.
  if (on_audio) run->callback = std::make_shared<const AudioCallback>(std::move(on_audio));
  ++start_calls_;
  run_ = run;
  worker_ = std::thread(&SilentLoopback::_run_worker, std::move(run));
  return true;
}

void SilentLoopback::stop() {
  // Counts calls made with nothing running too, whereas start_calls_ leaves out refused starts.
  ++stop_calls_;
  std::shared_ptr<Run> run;
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    // Taking the handles under the lock leaves a concurrent stop() nothing to do, and the wait
    // below then does not block push_audio() or is_running().
    run = std::move(run_);
    worker = std::move(worker_);
    run_.reset();
  }
  if (!run) return;
  {
    std::lock_guard lock(run->mutex);
    // Cleared before the stop flag is set, so no later block reaches the callback. A call already
    // under way may still finish.
    run->callback.reset();
  }
  run->stop.set();
  if (!worker.joinable()) return;
  // True when the callback itself calls stop(). Waiting or joining here would be the thread
  // waiting for itself, so it is parked instead.
  bool on_worker = worker.get_id() == std::this_thread::get_id();
  if (!on_worker && run->finished.wait_for(STOP_TIMEOUT)) {
    worker.join();
    return;
  }
  // Never detached: the thread is joined once it ends, at the latest in the destructor.
  if (!on_worker) {
    get_logger("platform")
        ->warn("SilentLoopback worker did not stop within {} ms", STOP_TIMEOUT.count());
  }
  std::lock_guard lock(mutex_);
  lingering_.emplace_back(std::move(run), std::move(worker));
}

void SilentLoopback::push_audio(std::span<const float> audio) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
  }
  if (!run) return;
  if (auto callback = run->current_callback()) (*callback)(audio);
}

void SilentLoopback::push_audio(std::span<const double> audio) {
  // The temporary buffer lives until the call returns, so the callback must copy any samples it
  // wants to keep.
  std::vector<float> converted(audio.begin(), audio.end());
  push_audio(std::span<const float>(converted));
}

bool SilentLoopback::is_running() const {
  std::lock_guard lock(mutex_);
  return run_ && !run_->finished.is_set();
}

void SilentLoopback::_reap_finished_locked() {
  std::erase_if(lingering_, [](auto& entry) {
    if (!entry.first->finished.is_set()) return false;
    // Setting finished is the worker's last step, so this join is brief even though mutex_ is
    // held.
    entry.second.join();
    return true;
  });
}

void SilentLoopback::_run_worker(std::shared_ptr<Run> run) {
  set_current_thread_name("FakeLoopback");
  // Allocated once, so the steady state allocates nothing.
  const std::vector<float> silence(BLOCK_FRAMES, 0.0f);
  while (!run->stop.is_set()) {
    if (auto callback = run->current_callback()) call_safely(*callback, silence);
    // Serves as both pacing and stop signal: a stop request ends the wait early instead of after
    // the full interval.
    if (run->stop.wait_for(BLOCK_INTERVAL)) break;
  }
  run->finished.set();
}

}  // namespace delvanook::reference
