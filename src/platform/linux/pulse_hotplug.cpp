#include "platform/linux/pulse_hotplug.h"

#include <atomic>
#include <optional>

#include <pulse/context.h>
#include <pulse/subscribe.h>

#include "common/logging.h"
#include "platform/linux/pulse_session.h"

namespace delvanook::linux_pack {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// Longest time the worker waits in the main loop before looking at its stop flag.
constexpr std::chrono::milliseconds POLL_SLICE{100};

std::shared_ptr<spdlog::logger> log() { return get_logger("platform.linux"); }

// Events that change the set of devices or the defaults; property changes (volume, mute,
// latency) arrive far more often and are not device changes.
bool is_device_change(pa_subscription_event_type_t type) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) return true;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return false;
  return kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE;
}

}  // namespace

// What start/stop share with the worker: the callback and the subscription state.
struct PulseHotplugMonitor::Shared {
  std::mutex mutex;
  std::shared_ptr<const ChangeCallback> callback;
  std::atomic<bool> subscribed{false};

  std::shared_ptr<const ChangeCallback> current() {
    std::lock_guard lock(mutex);
    return callback;
  }
};

namespace {

// The worker's body: one connection at a time, reconnecting while not stopped.
void watch(const std::shared_ptr<PulseHotplugMonitor::Shared>& shared, const Event& stop);

}  // namespace

PulseHotplugMonitor::~PulseHotplugMonitor() { stop(); }

void PulseHotplugMonitor::start(ChangeCallback on_change) {
  auto callback = std::make_shared<const ChangeCallback>(std::move(on_change));
  if (shared_ && worker_.is_running() && !worker_.stop_event().is_set()) {
    std::lock_guard lock(shared_->mutex);
    shared_->callback = std::move(callback);  // a second start replaces the callback
    return;
  }
  worker_.join();  // a worker told to stop from inside its callback; it ends on its own
  shared_ = std::make_shared<Shared>();
  shared_->callback = std::move(callback);
  worker_.start("AudioHotplug", [shared = shared_](const Event& stop) { watch(shared, stop); });
}

void PulseHotplugMonitor::stop() {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    shared_->callback.reset();
  }
  worker_.stop();  // from inside the callback: only a request, the worker ends after it
}

bool PulseHotplugMonitor::is_subscribed() const { return shared_ && shared_->subscribed.load(); }

namespace {

struct Pending {
  std::optional<Clock::time_point> due;
};

void watch_connection(PulseHotplugMonitor::Shared& shared, const Event& stop) {
  Pending pending;  // outlives the session whose callback points at it
  PulseSession session("DelvaNook hotplug");
  session.connect(CONNECT_TIMEOUT);
  pa_context_set_subscribe_callback(
      session.context(),
      [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
        if (is_device_change(type)) static_cast<Pending*>(data)->due = Clock::now() + PulseHotplugMonitor::DEBOUNCE;
      },
      &pending);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = pa_context_subscribe(session.context(), mask, nullptr, nullptr)) pa_operation_unref(op);
  shared.subscribed = true;
  log()->info("PulseHotplugMonitor: subscribed to sound server device events");
  while (!stop.is_set()) {
    if (!session.is_alive()) {
      shared.subscribed = false;
      throw PulseError("PulseAudio connection lost");
    }
    auto slice = POLL_SLICE;
    if (pending.due) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*pending.due - Clock::now());
      if (left.count() <= 0) {
        pending.due.reset();
        if (auto callback = shared.current()) {
          try {
            (*callback)();
          } catch (const std::exception& e) {
            log()->error("audio hotplug on_change callback raised: {}", e.what());
          } catch (...) {
            log()->error("audio hotplug on_change callback raised an unknown error");
          }
        }
        continue;
      }
      slice = std::min(slice, left);
    }
    session.iterate(slice);
  }
  shared.subscribed = false;
}

void watch(const std::shared_ptr<PulseHotplugMonitor::Shared>& shared, const Event& stop) {
  bool warned = false;
  while (!stop.is_set()) {
    try {
      watch_connection(*shared, stop);
    } catch (const std::exception& e) {
      shared->subscribed = false;
      if (!warned) log()->warn("PulseHotplugMonitor: {}; retrying every {} s", e.what(),
                               PulseHotplugMonitor::RECONNECT_INTERVAL.count() / 1000);
      warned = true;
      stop.wait_for(PulseHotplugMonitor::RECONNECT_INTERVAL);
    }
  }
}

}  // namespace

}  // namespace delvanook::linux_pack
