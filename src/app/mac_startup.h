#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <spdlog/logger.h>

#include "app/context/owned_threads.h"
#include "app/file_sources.h"
#include "common/event.h"
#include "common/worker_thread.h"

// The macOS steps of start-up: the sweep of Quick Action workflows left by older builds, the
// handler of the system's open-files events ("Open With", a drop on the application) and the
// registration of the Finder service once the model has loaded. The system calls go through
// MacFinderApi, so the steps run the same with a recording stand-in.

namespace delvanook {

// Declared in platform/mac/mac_finder.h, which is kept out of this header: its file panels share
// their names with the toolkit's.
class MacFinderApi;

struct MacStartupOptions {
  // How long an open-files event and the Finder service registration wait for the model, seconds.
  double model_wait_sec = 120.0;
  // Pause taken instead when that wait itself failed, seconds.
  double wait_failure_pause_sec = 5.0;
  // Looks for AppKit's application object before the service is registered.
  int application_polls = 60;
  // Pause between two looks, seconds.
  double application_poll_interval_sec = 0.5;
};

// Thread-safety: construction, the three steps and stop belong to the main thread. The handlers
// handed to the system may run on any thread; after stop() (or destruction) they do nothing.
class MacStartup {
 public:
  // `dispatch` starts one file's transcription (may throw). The "OpenFilesDispatch" threads run
  // on `threads`, which joins them; its shutdown event ends their wait for `model_loaded`.
  MacStartup(std::shared_ptr<MacFinderApi> api, FileDispatch dispatch, const Event& model_loaded,
             OwnedThreads& threads, std::shared_ptr<spdlog::logger> log, MacStartupOptions options = {});
  ~MacStartup();
  MacStartup(const MacStartup&) = delete;
  MacStartup& operator=(const MacStartup&) = delete;

  // Removes the Quick Action workflows of older builds; a failure is logged at debug level.
  void sweep_quick_actions();
  // Registers the open-files handler: each event starts a thread "OpenFilesDispatch" that waits
  // for the model, then dispatches the paths in the order received.
  void register_open_files_handler();
  // Starts the thread "MacFinderServiceRegistrar": waits for the model and for AppKit's
  // application object, keeps the program alive after its last window, registers the service.
  void start_finder_service_registrar();
  // Stops and joins the registrar and disconnects the handlers. Idempotent.
  void stop();

 private:
  struct Link;

  std::function<void(const std::vector<std::filesystem::path>&)> handler(
      void (MacStartup::*serve)(const std::vector<std::filesystem::path>&));
  void on_open_files(const std::vector<std::filesystem::path>& paths);
  void on_service_files(const std::vector<std::filesystem::path>& paths);
  // True when `stop` was set before the model loaded or the wait ran out.
  bool wait_for_model(const Event& stop);
  void register_finder_service(const Event& stop);

  std::shared_ptr<MacFinderApi> api_;
  FileDispatch dispatch_;
  const Event& model_loaded_;
  OwnedThreads& threads_;
  std::shared_ptr<spdlog::logger> log_;
  MacStartupOptions options_;
  std::shared_ptr<Link> link_;
  WorkerThread registrar_;
};

}  // namespace delvanook
