/*
 * Passes files opened through macOS to one dispatch function, holding them back until the speech
 * model gate lets them through. Open-file events arrive on the main thread and wait on a thread of
 * their own, while the Finder service is registered only after the wait and so dispatches
 * directly. Both handlers reach the object through a shared link, which stop() cuts before
 * stopping the registrar.
 */
#include "app/mac_startup.h"

#include <exception>
#include <mutex>

#include "platform/mac/mac_finder.h"

namespace delvanook {

namespace fs = std::filesystem;

// What the handlers handed to the system reach: they outlive this object (AppKit keeps them for
// the life of the process), so they go through a link that stop() cuts.
struct MacStartup::Link {
  // Held for the whole of a handler's call, not just while reading owner. It is not recursive, so
  // nothing a handler runs on its own thread may call stop().
  std::mutex mutex;
  MacStartup* owner = nullptr;
};

MacStartup::MacStartup(std::shared_ptr<MacFinderApi> api, FileDispatch dispatch, const Event& model_loaded,
                       OwnedThreads& threads, std::shared_ptr<spdlog::logger> log, MacStartupOptions options)
    : api_(std::move(api)), dispatch_(std::move(dispatch)), model_loaded_(model_loaded), threads_(threads),
      log_(std::move(log)), options_(options), link_(std::make_shared<Link>()) {
  link_->owner = this;
}

MacStartup::~MacStartup() { stop(); }

// Taking the lock waits for a handler in progress; later calls find a null owner and do nothing.
// The lock is released before the registrar stops, so a system event arriving meanwhile is not
// held up.
void MacStartup::stop() {
  {
    std::lock_guard lock(link_->mutex);
    link_->owner = nullptr;
  }
  registrar_.stop();
}

// The returned function captures the link by value and not this, so the system may keep it after
// the object is gone.
FilesHandler MacStartup::handler(void (MacStartup::*serve)(const std::vector<fs::path>&)) {
  return [link = link_, serve](const std::vector<fs::path>& paths) {
    std::lock_guard lock(link->mutex);
    if (link->owner) (link->owner->*serve)(paths);
  };
}

void MacStartup::sweep_quick_actions() {
  try {
    if (!api_->uninstall_quick_action()) log_->debug("Quick Action sweep failed");
  } catch (const std::exception& e) {
    log_->debug("Quick Action sweep failed: {}", e.what());
  }
}

void MacStartup::register_open_files_handler() {
  try {
    if (!api_->register_open_files_handler(handler(&MacStartup::on_open_files)))
      log_->warn("openFiles handler registration failed");
  } catch (const std::exception& e) {
    log_->warn("openFiles handler registration failed: {}", e.what());
  }
}

// True means give up because of a stop, false means carry on. If the wait throws, a pause that a
// stop can interrupt takes its place, and the files are then dispatched anyway.
bool MacStartup::wait_for_model(const Event& stop) {
  try {
    return wait_for_gate(model_loaded_, stop, options_.model_wait_sec);
  } catch (const std::exception& e) {
    log_->warn("waiting for the model failed: {}", e.what());
    return stop.wait(options_.wait_failure_pause_sec);
  }
}

void MacStartup::on_open_files(const std::vector<fs::path>& paths) {
  // Runs on the main thread inside the system's event: the wait and the dispatches go elsewhere.
  const bool started = threads_.start("OpenFilesDispatch", [this, paths] {
    // The paths were copied into the thread, as the event's list may be gone by now. The thread
    // uses this directly, not the link, so the object must outlive it.
    if (wait_for_model(threads_.shutdown())) return;
    for (const auto& path : paths) {
      // Caught per file, so one failure does not lose the rest.
      try {
        dispatch_(path);
      } catch (const std::exception& e) {
        log_->error("openFiles dispatch: {}: {}", path.string(), e.what());
      }
    }
  });
  if (!started) log_->info("openFiles: {} file(s) ignored, shutting down", paths.size());
}

// Runs on the caller's thread with the link locked, so a slow dispatch would delay stop() too.
void MacStartup::on_service_files(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    try {
      dispatch_(path);
    } catch (const std::exception& e) {
      log_->error("Finder Service: dispatch {} failed: {}", path.string(), e.what());
    }
  }
}

void MacStartup::start_finder_service_registrar() {
  registrar_.start("MacFinderServiceRegistrar", [this](const Event& stop) { register_finder_service(stop); });
}

void MacStartup::register_finder_service(const Event& stop) {
  if (wait_for_model(stop)) return;
  // Pauses after each unsuccessful look and, when the polls run out, registers anyway; only a stop
  // ends the method here.
  for (int poll = 0; poll < options_.application_polls; ++poll) {
    if (api_->application_exists()) break;
    if (stop.wait(options_.application_poll_interval_sec)) return;
  }
  try {
    // A failure here is only logged and does not prevent the registration below.
    if (!api_->keep_alive_after_last_window()) log_->debug("keep_alive_after_last_window failed");
  } catch (const std::exception& e) {
    log_->debug("keep_alive_after_last_window failed: {}", e.what());
  }
  try {
    if (!api_->register_finder_service(handler(&MacStartup::on_service_files)))
      log_->warn("Finder Service registration failed");
  } catch (const std::exception& e) {
    log_->warn("Finder Service registration failed: {}", e.what());
  }
}

}  // namespace delvanook
