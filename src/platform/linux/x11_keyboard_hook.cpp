/*
 * Translates raw X key transitions into key events for a handler, on a thread of its own. start()
 * opens the connection and a wake-up pipe on the caller's thread before it launches run(), which
 * alternates between draining the connection and sleeping in poll() on both descriptors. stop()
 * writes to the pipe, joins, and only then closes what the thread was using. alive_ tells a
 * listening thread from one that ended by itself and still has to be joined.
 */
#include "platform/linux/x11_keyboard_hook.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/logging.h"

namespace delvanook {

// XK_space with down true gives key SPACE, vk 32 and character " "; a letter such as XK_a has no
// row and gives absent, so run() passes it over.
std::optional<RawKeyEvent> raw_key_event_for_keysym(unsigned long keysym, bool down) {
  struct Row {
    unsigned long keysym;
    KeyIdentity key;
    std::uint32_t vk;
  };
  static constexpr Row ROWS[] = {
      {XK_Shift_L, KeyIdentity::SHIFT_L, 160},   {XK_Shift_R, KeyIdentity::SHIFT_R, 161},
      {XK_Control_L, KeyIdentity::CTRL_L, 162},  {XK_Control_R, KeyIdentity::CTRL_R, 163},
      {XK_Super_L, KeyIdentity::CMD_L, 91},      {XK_Super_R, KeyIdentity::CMD_R, 92},
      {XK_space, KeyIdentity::SPACE, 32},
  };
  for (const Row& row : ROWS) {
    if (row.keysym != keysym) continue;
    RawKeyEvent event;
    event.down = down;
    event.key = row.key;
    event.vk = row.vk;
    if (row.key == KeyIdentity::SPACE) event.character = " ";
    return event;
  }
  return std::nullopt;
}

X11KeyboardHook::X11KeyboardHook(InputFactory make_input) : make_input_(std::move(make_input)) {
  if (!make_input_) make_input_ = [] { return make_xlib_key_input(); };
}

X11KeyboardHook::~X11KeyboardHook() { stop(); }

bool X11KeyboardHook::start(EventHandler on_event) {
  if (thread_.joinable()) {
    if (alive_) return true;
    stop();  // the previous thread ended on a lost connection
  }
  try {
    input_ = make_input_();
    input_->open();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  } catch (const std::exception& e) {
    // input_ is null here when the factory itself threw; otherwise it may be half open.
    if (input_) input_->close();
    input_.reset();
    close_pipe();
    std::lock_guard lock(mutex_);
    start_error_ = e.what();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    start_error_.reset();
  }
  // Set before the thread exists: run() clears it on a lost connection, and a later assignment
  // here could undo that.
  alive_ = true;
  thread_ = std::thread([this, handler = std::move(on_event)] { run(handler); });
  return true;
}

void X11KeyboardHook::stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  // A handler must not call stop(): the thread would join itself.
  thread_.join();
  alive_ = false;
  input_->close();
  input_.reset();
  close_pipe();
}

std::optional<std::string> X11KeyboardHook::start_error() const {
  std::lock_guard lock(mutex_);
  return start_error_;
}

void X11KeyboardHook::close_pipe() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  wake_read_ = wake_write_ = -1;
}

void X11KeyboardHook::run(EventHandler handler) {
  auto log = get_logger("hotkey");
  try {
    for (;;) {
      for (const X11KeyTransition& t : input_->read_transitions()) {
        const auto event = raw_key_event_for_keysym(t.keysym, t.down);
        if (!event) continue;
        // Caught per event, so one failing handler call does not end the listening.
        try {
          handler(*event);
        } catch (const std::exception& e) {
          log->error("keyboard hook: key handler failed: {}", e.what());
        } catch (...) {
          log->error("keyboard hook: key handler failed");
        }
      }
      pollfd fds[2] = {{input_->connection_fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      // Looked at before the X descriptor, so a requested stop is not reported as a lost
      // connection.
      if (fds[1].revents != 0) break;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) throw std::runtime_error("the X connection was closed");
    }
  } catch (const std::exception& e) {
    log->error("keyboard hook stopped listening: {}", e.what());
  } catch (...) {
    log->error("keyboard hook stopped listening");
  }
  alive_ = false;
}

}  // namespace delvanook
