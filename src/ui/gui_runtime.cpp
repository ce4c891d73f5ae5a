/*
 * Sets up the Qt application and turns SIGINT and SIGTERM into ordinary callbacks on its event
 * loop. The signal handler writes the signal number to a pipe, and a socket notifier on the read
 * end passes it to the callback outside signal context. Scaling variables are checked before
 * QApplication is created, because Qt reads them while starting.
 */
#include "ui/gui_runtime.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QThread>

#include "common/logging.h"
#include "common/process.h"

namespace delvanook {

namespace {

// Write end of the signal pipe; the handler may only touch this.
volatile std::sig_atomic_t g_signal_fd = -1;

// Runs in signal context, so it is limited to async-signal-safe work: no locks, allocation or
// logging. errno is restored because the interrupted code may be about to read it.
void write_signal_number(int signal_number) {
  const int saved = errno;
  const int fd = g_signal_fd;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

// Accepts "1.5" and "1.5 ", but rejects "1.5x", "0", "-1", "inf" and "nan". Text of blanks alone
// parses as 0 and fails the last test.
bool is_valid_scale_factor(std::string_view text) {
  const std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  return end && *end == '\0' && std::isfinite(value) && value > 0;
}

void guard_display_scaling() {
  if (const char* factor = std::getenv("QT_SCALE_FACTOR"); factor && !is_valid_scale_factor(factor))
    ::unsetenv("QT_SCALE_FACTOR");
  if (const char* factors = std::getenv("QT_SCREEN_SCALE_FACTORS")) {
    // "1.5;2" or "name=1.5;other=2".
    std::string list(factors);
    bool ok = !list.empty();
    std::size_t start = 0;
    // For "1.5;2" the first pass takes "1.5" and sets start to 4; the second takes "2" and sets
    // start to 6, past the size of 5, which ends the loop.
    while (ok && start <= list.size()) {
      const std::size_t end = std::min(list.find(';', start), list.size());
      std::string item = list.substr(start, end - start);
      if (const auto eq = item.find('='); eq != std::string::npos) item = item.substr(eq + 1);
      // Empty items are let through, so "1.5;;2" is kept; one bad item discards the whole
      // variable.
      if (!item.empty()) ok = is_valid_scale_factor(item);
      start = end + 1;
    }
    if (!ok) ::unsetenv("QT_SCREEN_SCALE_FACTORS");
  }
}

struct GuiRuntime::Impl {
  std::unique_ptr<QApplication> app;
  int fds[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void(int)> on_signal;
};

GuiRuntime::GuiRuntime(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
  guard_display_scaling();
#if defined(__linux__)
  // Without any display (a server, a container) Qt would abort at start; run without
  // windows instead, so the file queue and the command line keep working.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty display variable counts as absent, while a QT_QPA_PLATFORM that is set at all is left
  // alone.
  if ((!x11 || !*x11) && (!wayland || !*wayland) && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
  // QApplication keeps the reference to argc, so argc and argv must outlive this object.
  impl_->app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("DelvaNook");
  // The tray keeps the process alive; closing a dialog must not end the loop.
  QApplication::setQuitOnLastWindowClosed(false);
}

GuiRuntime::~GuiRuntime() {
  // The notifier has to go while the application still exists.
  remove_signal_handlers();
  impl_->app.reset();
}

void GuiRuntime::install_signal_handlers(std::function<void(int)> on_signal) {
  remove_signal_handlers();
  auto log = get_logger("main");
  if (!cloexec_pipe(impl_->fds, true)) {
    log->error("signal pipe could not be created; interrupt and terminate end the process at once");
    return;
  }
  impl_->on_signal = std::move(on_signal);
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fds[0], QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] {
    unsigned char byte = 0;
    // Several signals may be waiting in the pipe, so one activation reads until no byte is
    // returned.
    while (::read(impl_->fds[0], &byte, 1) == 1) {
      try {
        if (impl_->on_signal) impl_->on_signal(byte);
      } catch (const std::exception& e) {
        get_logger("main")->error("signal handler failed: {}", e.what());
      }
    }
  });
  // Published before the handlers are installed, so that the first signal already has somewhere to
  // go.
  g_signal_fd = impl_->fds[1];
  struct sigaction action {};
  action.sa_handler = write_signal_number;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Default handling is restored and the descriptor withdrawn before the pipe is closed; otherwise a
// late signal could write to a closed or reused descriptor. A repeated call returns at the first
// test.
void GuiRuntime::remove_signal_handlers() {
  if (impl_->fds[0] < 0) return;
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  g_signal_fd = -1;
  impl_->notifier.reset();
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
  impl_->fds[0] = impl_->fds[1] = -1;
  impl_->on_signal = nullptr;
}

// Also false while no application object exists.
bool GuiRuntime::on_main_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace delvanook
