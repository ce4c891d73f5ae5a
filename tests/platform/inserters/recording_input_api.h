#pragma once

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/linux/x11_input_api.h"
#include "platform/mac/mac_input_api.h"
#include "platform/win/win_input_api.h"

namespace delvanook::test {

// One recorded system call and the fake clock's time when it was made.
struct RecordedCall {
  std::string what;
  double at = 0.0;
};

// A clipboard and event recorder standing in for the operating system. `Api` is the thin
// interface of one platform; the subclasses below add its key calls.
template <class Api>
class RecordingApiBase : public Api {
 public:
  explicit RecordingApiBase(Clock& clock) : clock_(clock) {}

  ClipboardContent read_clipboard() override {
    std::lock_guard lock(mutex_);
    if (fail_read) throw std::runtime_error("clipboard busy");
    return clipboard_;
  }
  void write_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (fail_write) throw std::runtime_error("clipboard locked");
    clipboard_ = {ClipboardKind::TEXT, text};
    record_locked("write:" + text);
  }

  // What another program puts on the clipboard (not recorded as a call).
  void set_clipboard(ClipboardContent content) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(content);
  }
  ClipboardContent clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool fail_read = false;
  bool fail_write = false;
  // Key calls throw from this zero-based key call on; negative never.
  int fail_key_from = -1;
  // Only this zero-based key call throws; negative never.
  int fail_key_at = -1;
  // Real pause inside each key call, to widen race windows in concurrency tests.
  bool slow_keys = false;

 protected:
  void record_key(const std::string& what) {
    if (slow_keys) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex_);
    const int index = key_calls_++;
    if ((fail_key_from >= 0 && index >= fail_key_from) || index == fail_key_at) {
      throw std::runtime_error("event source unavailable");
    }
    record_locked(what);
  }

 private:
  void record_locked(std::string what) { calls_.push_back({std::move(what), clock_.monotonic()}); }

  Clock& clock_;
  mutable std::mutex mutex_;
  ClipboardContent clipboard_;
  std::vector<RecordedCall> calls_;
  int key_calls_ = 0;
};

class RecordingWinApi final : public RecordingApiBase<WinInputApi> {
 public:
  using RecordingApiBase::RecordingApiBase;
  void send_key_event(std::uint8_t vk, std::uint32_t flags) override {
    record_key("key:" + std::to_string(vk) + (flags == KEYEVENTF_KEYUP_FLAG ? ":up" : ":down"));
  }
  void send_unicode_char(char32_t ch) override { record_key("char:" + std::to_string(ch)); }
};

class RecordingMacApi final : public RecordingApiBase<MacInputApi> {
 public:
  using RecordingApiBase::RecordingApiBase;
  void post_key_event(std::uint16_t key_code, bool key_down, std::uint64_t flags) override {
    record_key("post:" + std::to_string(key_code) + (key_down ? ":down:" : ":up:") +
               std::to_string(flags));
  }
};

class RecordingX11Api final : public RecordingApiBase<X11InputApi> {
 public:
  using RecordingApiBase::RecordingApiBase;
  void send_key(X11Key key, bool down) override {
    record_key(std::string("key:") + name_of(key) + (down ? ":down" : ":up"));
    std::lock_guard lock(keys_mutex_);
    if (!down) std::erase(held_, key);
  }
  std::vector<X11Key> held_modifiers() override {
    std::lock_guard lock(keys_mutex_);
    ++polls_;
    // The user lifts the held keys after this many looks at the keyboard (negative: never).
    if (lift_after_polls >= 0 && polls_ > lift_after_polls) held_.clear();
    return held_;
  }
  std::optional<X11WindowClass> focused_window_class() override { return focused; }

  static const char* name_of(X11Key key) {
    switch (key) {
      case X11Key::SHIFT_L: return "Shift_L";
      case X11Key::SHIFT_R: return "Shift_R";
      case X11Key::CONTROL_L: return "Control_L";
      case X11Key::CONTROL_R: return "Control_R";
      case X11Key::ALT_L: return "Alt_L";
      case X11Key::ALT_R: return "Alt_R";
      case X11Key::SUPER_L: return "Super_L";
      case X11Key::SUPER_R: return "Super_R";
      case X11Key::V: return "v";
    }
    return "?";
  }

  void hold(std::vector<X11Key> keys, int lift_after) {
    std::lock_guard lock(keys_mutex_);
    held_ = std::move(keys);
    lift_after_polls = lift_after;
    polls_ = 0;
  }

  std::optional<X11WindowClass> focused;
  int lift_after_polls = -1;

 private:
  std::mutex keys_mutex_;
  std::vector<X11Key> held_;
  int polls_ = 0;
};

}  // namespace delvanook::test
