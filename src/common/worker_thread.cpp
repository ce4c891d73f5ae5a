#include "common/worker_thread.h"

#include <exception>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "common/logging.h"

namespace delvanook {

void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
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
  if (thread_.joinable()) thread_.join();  // finished earlier, not yet joined
  name_ = std::move(name);
  stop_.clear();
  finished_ = std::make_shared<Event>();
  thread_ = std::thread([this, body = std::move(body), finished = finished_, name = name_] {
    set_current_thread_name(name);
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
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

bool WorkerThread::is_running() const { return finished_ && !finished_->is_set(); }

}  // namespace delvanook
