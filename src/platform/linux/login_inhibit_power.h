#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ports/power_hint.h"

namespace delvanook::linux_pack {

// Owns one file descriptor and closes it when replaced or destroyed. Not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The login manager's inhibitor locks (org.freedesktop.login1.Manager.Inhibit): a lock holds
// for as long as the descriptor it hands out stays open.
// Thread-safety: implementations accept calls from any thread.
class InhibitorBus {
 public:
  virtual ~InhibitorBus() = default;
  // Takes a lock on `what` ("sleep:idle") for `who`, with the reason `why`, in `mode` ("block").
  // Throws std::runtime_error naming the cause when there is no system bus, no login manager or
  // the request is refused.
  virtual UniqueFd inhibit(const std::string& what, const std::string& who, const std::string& why,
                           const std::string& mode) = 0;
};

// The system bus through libdbus (DBUS_SYSTEM_BUS_ADDRESS or the standard socket); a private
// connection per call, closed before returning, with a 1 s reply limit.
std::unique_ptr<InhibitorBus> make_system_inhibitor_bus();

// PowerHint: while a recording is recognised, keeps the machine from going to sleep or idle
// through an inhibitor lock of the login manager. Reference-counted: the lock is taken on the
// 0->1 edge and dropped (its descriptor closed) on the 1->0 edge. Without a login manager (no
// system bus, a container, a system without logind) the counter is kept and nothing else
// happens; the first failure is logged at info level, later ones at debug level.
// Thread-safe: the counter and the lock are guarded by a mutex.
class LoginInhibitPower final : public PowerHint {
 public:
  explicit LoginInhibitPower(std::shared_ptr<InhibitorBus> bus = make_system_inhibitor_bus())
      : bus_(std::move(bus)) {}

  std::string adapter_name() const override { return "LoginInhibitPower"; }

  void acquire_high_perf() override;
  void release_high_perf() override;

  int depth() const;
  // True while an inhibitor lock is held.
  bool holds_lock() const;

 private:
  std::shared_ptr<InhibitorBus> bus_;
  mutable std::mutex mutex_;
  int depth_ = 0;
  UniqueFd lock_;
  bool failure_logged_ = false;
};

}  // namespace delvanook::linux_pack
