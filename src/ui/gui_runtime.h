#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// The process's Qt application object and the bridge that carries interrupt and terminate
// signals into its event loop.

namespace delvanook {

// A display scale factor text is usable when it is a finite number above zero.
bool is_valid_scale_factor(std::string_view text);

// Removes QT_SCALE_FACTOR when it is not a usable factor, and QT_SCREEN_SCALE_FACTORS when
// any of its factors is not, so that a broken display setting gives 100 percent instead of
// a failed start. Call before the QApplication exists.
void guard_display_scaling();

// Owns the QApplication. Create it on the main thread before any window, dialog or tray.
// Not thread-safe: main thread only.
class GuiRuntime {
 public:
  // `argc` must outlive the object (Qt keeps a reference).
  GuiRuntime(int& argc, char** argv);
  ~GuiRuntime();
  GuiRuntime(const GuiRuntime&) = delete;
  GuiRuntime& operator=(const GuiRuntime&) = delete;

  // Installs SIGINT and SIGTERM handlers that only write the signal number to a pipe; the
  // event loop reads it and calls `on_signal` on the main thread. Replaces an earlier one.
  void install_signal_handlers(std::function<void(int signal_number)> on_signal);
  // Restores the default dispositions and closes the pipe.
  void remove_signal_handlers();

  // True on the thread that owns the QApplication.
  static bool on_main_thread();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace delvanook
