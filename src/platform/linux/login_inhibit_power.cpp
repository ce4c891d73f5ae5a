/*
 * Holds a login-manager inhibitor lock while at least one caller wants high performance.
 * LoginInhibitPower counts acquires and releases under its mutex; the first acquire asks the bus
 * for a descriptor and the last release closes it, which ends the lock. SystemInhibitorBus makes
 * the request over D-Bus and reports failures by throwing, and acquire_high_perf catches them so
 * that its callers carry on without a lock.
 */
#include "platform/linux/login_inhibit_power.h"

#include <stdexcept>

#include <dbus/dbus.h>
#include <unistd.h>

#include "common/logging.h"

namespace delvanook::linux_pack {
namespace {

constexpr int REPLY_TIMEOUT_MS = 1000;

std::shared_ptr<spdlog::logger> log() { return get_logger("platform.linux"); }

// libdbus wrapped once: its error record, connection and messages as RAII values.
struct DbusError {
  DBusError error;
  DbusError() { dbus_error_init(&error); }
  ~DbusError() { dbus_error_free(&error); }
  // Copies the message into the exception before the destructor frees it.
  [[noreturn]] void raise(const std::string& what) const {
    throw std::runtime_error(what + ": " + (dbus_error_is_set(&error) ? error.message : "unknown error"));
  }
};

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    // A private connection must be closed explicitly before its last reference is dropped.
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};

class SystemInhibitorBus final : public InhibitorBus {
 public:
  UniqueFd inhibit(const std::string& what, const std::string& who, const std::string& why,
                   const std::string& mode) override {
    DbusError err;
    std::unique_ptr<DBusConnection, ConnectionCloser> conn(dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.error));
    if (!conn) err.raise("no system bus");
    // By default libdbus ends the process when a bus connection drops.
    dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
    std::unique_ptr<DBusMessage, MessageUnref> call(dbus_message_new_method_call(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit"));
    if (!call) throw std::runtime_error("out of memory building the Inhibit call");
    // libdbus takes the address of each string pointer, hence the array.
    const char* args[] = {what.c_str(), who.c_str(), why.c_str(), mode.c_str()};
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &args[0], DBUS_TYPE_STRING, &args[1],
                                  DBUS_TYPE_STRING, &args[2], DBUS_TYPE_STRING, &args[3], DBUS_TYPE_INVALID))
      throw std::runtime_error("out of memory building the Inhibit call");
    // Blocks up to the timeout; acquire_high_perf holds its mutex meanwhile, so other callers wait
    // too.
    std::unique_ptr<DBusMessage, MessageUnref> reply(
        dbus_connection_send_with_reply_and_block(conn.get(), call.get(), REPLY_TIMEOUT_MS, &err.error));
    if (!reply) err.raise("login manager did not grant the lock");
    int fd = -1;
    if (!dbus_message_get_args(reply.get(), &err.error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID))
      err.raise("unexpected Inhibit reply");
    return UniqueFd(fd);  // libdbus hands out a duplicate that we own
  }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it should keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<InhibitorBus> make_system_inhibitor_bus() {
  // The static initialiser sets up libdbus locking once, before a bus is handed out.
  static const bool threads_ready = dbus_threads_init_default() != 0;
  (void)threads_ready;
  return std::make_unique<SystemInhibitorBus>();
}

void LoginInhibitPower::acquire_high_perf() {
  std::lock_guard lock(mutex_);
  // Counted before the attempt, so a failed lock still needs its release; nested acquires do not
  // retry.
  if (++depth_ != 1) return;
  try {
    lock_ = bus_->inhibit("sleep:idle", "DelvaNook", "Recognising a dictation", "block");
    log()->debug("PowerHint: sleep and idle inhibited while recognising");
  } catch (const std::exception& e) {
    if (!failure_logged_) {
      log()->info("PowerHint: no inhibitor lock from the login manager ({}); continuing without one", e.what());
      failure_logged_ = true;
    } else {
      log()->debug("PowerHint: no inhibitor lock: {}", e.what());
    }
  }
}

void LoginInhibitPower::release_high_perf() {
  std::lock_guard lock(mutex_);
  // An unmatched release must not take the count below zero, or the next acquire would miss the
  // step to 1.
  if (depth_ == 0) {
    log()->debug("PowerHint: release_high_perf without matching acquire (ignored)");
    return;
  }
  if (--depth_ != 0) return;
  if (lock_.valid()) log()->debug("PowerHint: inhibitor lock released");
  // Does nothing when the lock was not granted.
  lock_.reset();
}

int LoginInhibitPower::depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

bool LoginInhibitPower::holds_lock() const {
  std::lock_guard lock(mutex_);
  return lock_.valid();
}

}  // namespace delvanook::linux_pack
