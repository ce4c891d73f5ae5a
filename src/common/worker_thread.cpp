/*
 * Runs one body at a time on a thread and stops it by request: the stop event is set, and the body
 * has to watch it. Each run gets its own finished event, which tells is_running and join_for when
 * the body is done. Starting clears the stop event, so an earlier request does not carry over.
 */
#include "common/worker_thread.h"

#include <exception>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "common/logging.h"

namespace delvanook {

void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
  // Linux refuses a thread name longer than 15 bytes plus the terminator, so a longer one is cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  (void)name;
#endif
}

WorkerThread::WorkerThread(std::string name, Body body) { start(std::move(name), std::move(body)); }

WorkerThread::~WorkerThread() { stop(); }

bool WorkerThread::start(std::string name, Body body) {
  if (is_running()) return false;
  // Assigning to a std::thread that is still joinable would end the program.
  if (thread_.joinable()) thread_.join();  // finished earlier, not yet joined
  name_ = std::move(name);
  stop_.clear();
  auto finished = std::make_shared<Event>();
  {
    std::lock_guard lock(mutex_);
    finished_ = finished;
  }
  thread_ = std::thread([this, body = std::move(body), finished, name = name_] {
    worker_id_.store(std::this_thread::get_id());
    set_current_thread_name(name);
    // An exception leaving the thread's function would end the whole program, so it is logged here
    // instead.
    try {
      body(stop_);
    } catch (const std::exception& e) {
      get_logger("thread")->error("Thread {} failed: {}", name, e.what());
    } catch (...) {
      get_logger("thread")->error("Thread {} failed with an unknown error", name);
    }
    finished->set();
  });
  return true;
}

void WorkerThread::request_stop() { stop_.set(); }

void WorkerThread::stop() {
  stop_.set();
  join();
}

void WorkerThread::join() {
  // A thread cannot join itself; from inside the body a stop is only a request.
  if (worker_id_.load() == std::this_thread::get_id()) return;
  if (!thread_.joinable()) return;
  thread_.join();
}

bool WorkerThread::join_for(std::chrono::milliseconds timeout) {
  if (worker_id_.load() == std::this_thread::get_id()) return false;
  if (!thread_.joinable()) return true;
  auto finished = finished_event();
  // std::thread has no join with a timeout, so the wait is on the event; once it is set, the join
  // has only the thread's last steps to wait for.
  if (finished && !finished->wait_for(timeout)) return false;
  thread_.join();
  return true;
}

std::shared_ptr<Event> WorkerThread::finished_event() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool WorkerThread::is_running() const {
  auto finished = finished_event();
  return finished && !finished->is_set();
}

}  // namespace delvanook
