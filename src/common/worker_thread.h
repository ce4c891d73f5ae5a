#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "common/event.h"

namespace delvanook {

// A named thread owned by one object. The body receives the stop event and
// should return soon after it is set. Whatever the body throws is caught and
// logged under the "thread" logger; it never reaches std::terminate.
// The thread is never detached: stop() (or the destructor) sets the stop event
// and joins it.
// Thread-safety: start/stop/join are meant for the owner's thread; stop_event()
// and is_running() may be read from any thread.
class WorkerThread {
 public:
  using Body = std::function<void(const Event& stop)>;

  WorkerThread() = default;
  // Starts at once.
  WorkerThread(std::string name, Body body);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread; returns false when one is still running.
  bool start(std::string name, Body body);
  // Sets the stop event without waiting.
  void request_stop();
  // Sets the stop event and joins. Calling it from the worker itself only
  // requests the stop (a thread cannot join itself). Idempotent.
  void stop();
  // Joins without requesting a stop.
  void join();
  // Waits at most `timeout` for the body to return and joins it. False, without joining, when
  // it is still running (or when called from the body itself); true when there is nothing to wait for.
  bool join_for(std::chrono::milliseconds timeout);

  bool is_running() const;
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  const Event& stop_event() const { return stop_; }

 private:
  std::shared_ptr<Event> finished_event() const;

  std::string name_;
  Event stop_;
  mutable std::mutex mutex_;  // guards finished_
  std::shared_ptr<Event> finished_;
  // Set by the worker itself, so that a stop() from inside the body never touches thread_.
  std::atomic<std::thread::id> worker_id_{};
  std::thread thread_;
};

// Sets the calling thread's name as the OS shows it (truncated to 15 bytes on Linux).
void set_current_thread_name(const std::string& name);

}  // namespace delvanook
