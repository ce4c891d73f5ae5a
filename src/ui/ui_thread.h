#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QObject;
class QWidget;

// The one place where dialogs and other modal windows run. Qt keeps every widget on the
// main thread, so the "UI thread" is the main thread's event loop: submit() posts a queued
// call into it, and root() is a hidden widget that parents every dialog.

namespace delvanook {

// What the controller needs from the UI thread; test doubles implement it too.
// Thread-safety: submit, is_running and stop may be called from any thread (stop and start
// act on the main thread; see UiThread).
class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;
  virtual void start() = 0;
  virtual void stop(double timeout_sec = 2.0) = 0;
  virtual bool is_running() const = 0;
  // Runs `task` on the UI thread once the loop is idle; returns at once. `name` is logged.
  virtual void submit(std::function<void()> task, std::string name = "task") = 0;
};

// The Qt implementation. start() and stop() must run on the thread that owns the
// QApplication (they are no-ops with an error log elsewhere); submit() and is_running()
// are thread-safe. A task that throws is logged and the loop goes on.
class UiThread final : public UiDispatcher {
 public:
  UiThread();
  ~UiThread() override;
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Creates the hidden root "DelvaNook-UiThread". Idempotent while running.
  void start() override;
  // Ends the dispatcher: tasks not yet run are dropped and the root is destroyed.
  void stop(double timeout_sec = 2.0) override;
  bool is_running() const override;
  void submit(std::function<void()> task, std::string name = "task") override;
  // The hidden parent of every dialog. Throws std::runtime_error
  // "UiThread.root() called before start() / after stop()" when there is none.
  QWidget* root() const;

 private:
  mutable std::mutex mutex_;
  QWidget* root_ = nullptr;       // owned; lives on the main thread
  QObject* dispatcher_ = nullptr; // receiver of queued tasks; owned by root_
};

}  // namespace delvanook
