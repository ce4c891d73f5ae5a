#include "ui/ui_thread.h"

#include <exception>
#include <stdexcept>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include "common/logging.h"

namespace delvanook {

namespace {

bool on_gui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void run_task(const std::function<void()>& task, const std::string& name) {
  auto log = get_logger("ui_thread");
  log->debug("UiThread: running submitted task {}", name);
  try {
    task();
    log->debug("UiThread: task {} returned cleanly", name);
  } catch (const std::exception& e) {
    log->error("UiThread: submitted task {} raised — see traceback: {}", name, e.what());
  } catch (...) {
    log->error("UiThread: submitted task {} raised — see traceback: unknown exception", name);
  }
}

}  // namespace

UiThread::UiThread() = default;

UiThread::~UiThread() {
  if (on_gui_thread()) stop();
}

void UiThread::start() {
  auto log = get_logger("ui_thread");
  if (!on_gui_thread()) {
    log->error("UiThread.start must run on the GUI thread; not started");
    return;
  }
  std::lock_guard lock(mutex_);
  if (root_) return;
  root_ = new QWidget();
  root_->setWindowTitle("DelvaNook-UiThread");
  root_->hide();
  dispatcher_ = new QObject(root_);
  log->info("UiThread root ready");
}

void UiThread::stop(double /*timeout_sec*/) {
  // Nothing to join: the loop belongs to the main thread. Dropping the receiver discards
  // every queued task that has not run yet.
  QWidget* root = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!root_) return;
    if (!on_gui_thread()) {
      get_logger("ui_thread")->error("UiThread.stop must run on the GUI thread");
      return;
    }
    root = root_;
    root_ = nullptr;
    dispatcher_ = nullptr;
  }
  delete root;
  get_logger("ui_thread")->info("UiThread stopped");
}

bool UiThread::is_running() const {
  std::lock_guard lock(mutex_);
  return root_ != nullptr;
}

void UiThread::submit(std::function<void()> task, std::string name) {
  auto log = get_logger("ui_thread");
  std::lock_guard lock(mutex_);
  if (!dispatcher_) {
    log->warn("UiThread.submit called but thread not running; ignoring");
    return;
  }
  // Posting under the lock keeps the receiver alive until the event is queued; Qt drops
  // queued calls of a receiver that is deleted before they run.
  const bool ok = QMetaObject::invokeMethod(
      dispatcher_, [task = std::move(task), name]() { run_task(task, name); }, Qt::QueuedConnection);
  if (!ok) log->error("UiThread.submit failed to schedule task {}", name);
}

QWidget* UiThread::root() const {
  std::lock_guard lock(mutex_);
  if (!root_) throw std::runtime_error("UiThread.root() called before start() / after stop()");
  return root_;
}

}  // namespace delvanook
