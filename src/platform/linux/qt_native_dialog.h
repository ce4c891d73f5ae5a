#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports/native_dialog.h"

namespace delvanook::linux_pack {

// Starts a program without waiting for it; false when it could not be started.
using ProgramLauncher = std::function<bool(const std::vector<std::string>& argv)>;
// The full path of a program found on PATH, or empty.
using ProgramFinder = std::function<std::string(const std::string& program)>;

// NativeDialog with Qt's message box. The question is always shown on the GUI thread: a call
// from that thread shows it at once, a call from any other thread is handed to the GUI thread
// and waits there for the answer (a blocking queued call). The GUI thread must then be running
// its event loop: a worker that asks while the GUI thread waits for that same worker would
// deadlock, so the application never joins a thread that may still ask a question.
// Yes gives true, No false; Esc, the close button, or no QApplication gives absent.
// Settings panels open the desktop's own tools when installed (the sound settings for the
// microphone, the start-up applications for autostart); there is no Linux counterpart for
// accessibility or screen recording.
// Thread-safety: every member may be called from any thread.
class QtNativeDialog final : public NativeDialog {
 public:
  QtNativeDialog();
  QtNativeDialog(ProgramLauncher launch, ProgramFinder find);

  std::string adapter_name() const override { return "QtNativeDialog"; }

  std::optional<bool> ask_yes_no(const std::string& title, const std::string& message) override;
  bool open_system_settings_panel(SettingsPanel panel) override;

 private:
  ProgramLauncher launch_;
  ProgramFinder find_;
};

}  // namespace delvanook::linux_pack
