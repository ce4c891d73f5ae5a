#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"

namespace delvanook {

// The threads the command groups start for work that outlives the call that asked for it
// (stop triggers, model loaders), and the session threads that overstayed their join. All of
// them are joined by join_all() at shutdown; none is detached.
// Thread-safety: thread-safe.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  // Joins whatever is still owned.
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `body` on a thread named `name`; an exception is logged. Returns false (and starts
  // nothing) once shutdown began. Finished threads of earlier calls are joined here.
  bool start(std::string name, std::function<void()> body);
  // Keeps a thread that did not end in time; join_all() joins it.
  void bury(std::thread thread);
  // From now on start() refuses; the shutdown event is set.
  void begin_shutdown();
  // Set by begin_shutdown(); every wait of a session ends early on it.
  const Event& shutdown() const { return shutdown_; }
  // Joins the started threads, then the buried ones, again until none is left (a thread may
  // start or bury another before it ends).
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Event> finished;
  };

  std::mutex mutex_;  // guards running_, graveyard_ and the shutdown decision in start()
  Event shutdown_;
  std::list<Entry> running_;
  std::vector<std::thread> graveyard_;
};

}  // namespace delvanook
