/*
 * Keeps each started thread in a list beside an event that the thread sets last, so a later
 * start() can tell which ones have ended and join them with little wait. The lists change only
 * under the mutex, while joins happen outside it; a thread that calls start() or bury() as it ends
 * therefore cannot deadlock with its joiner.
 */
#include "app/context/owned_threads.h"

#include <exception>

#include "common/logging.h"
#include "common/worker_thread.h"

namespace delvanook {

OwnedThreads::~OwnedThreads() { join_all(); }

bool OwnedThreads::start(std::string name, std::function<void()> body) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock that begin_shutdown() takes, so once that call returns no further
    // thread joins the list.
    if (shutdown_.is_set()) {
      get_logger("app")->debug("{} not started: shutting down", name);
      return false;
    }
    for (auto it = running_.begin(); it != running_.end();) {
      // Taken before the splice, which moves the node, and the iterator with it, into the other
      // list.
      auto next = std::next(it);
      if (it->finished->is_set()) finished.splice(finished.end(), running_, it);
      it = next;
    }
    Entry e;
    e.finished = std::make_shared<Event>();
    e.thread = std::thread([name, body = std::move(body), done = e.finished] {
      set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& ex) {
        get_logger("app")->error("{} thread failed: {}", name, ex.what());
      } catch (...) {
        get_logger("app")->error("{} thread failed", name);
      }
      done->set();
    });
    running_.push_back(std::move(e));
  }
  for (auto& e : finished) e.thread.join();
  return true;
}

void OwnedThreads::bury(std::thread thread) {
  if (!thread.joinable()) return;
  std::lock_guard lock(mutex_);
  graveyard_.push_back(std::move(thread));
}

void OwnedThreads::begin_shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_.set();
}

void OwnedThreads::join_all() {
  // A thread may start another before it ends (a file picker starting the file's worker), so
  // this goes on until nothing is left.
  for (;;) {
    std::list<Entry> running;
    std::vector<std::thread> graveyard;
    {
      std::lock_guard lock(mutex_);
      if (running_.empty() && graveyard_.empty()) return;
      running.swap(running_);
    }
    for (auto& e : running) e.thread.join();
    {
      std::lock_guard lock(mutex_);
      // Swapped only now, so threads buried while the joins above waited are included.
      graveyard.swap(graveyard_);
    }
    for (auto& t : graveyard) t.join();
  }
}

}  // namespace delvanook
