// A program of ours that the crash tests start: it sets up the crash reporter as the
// application does and then crashes in the way it is told, or starts again and uploads.
//   crash_helper segv  DIR            fatal signal (a write to a protected page)
//   crash_helper throw DIR            uncaught exception on a worker thread
//   crash_helper start DIR ENDPOINT CONSENT   a next start: upload with consent (1) or not (0)
//   crash_helper preinit DIR [mark] [unwritable]  an uncaught exception before start-up finished
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash/crash_reporter.h"
#include "app/crash/pre_init_capture.h"
#include "common/logging.h"
#include "core/install_id/install_id.h"

namespace fs = std::filesystem;
using namespace delvanook;

// Named, so that the event's stack can be checked for the throw site.
[[gnu::noinline]] void throw_from_worker() { throw std::runtime_error("worker lost its device"); }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "preinit") {
    const auto first = install_pre_init_hook(argc, argv);
    const auto second = install_pre_init_hook(argc, argv);
    std::printf("hook dir: %s\nhook dir: %s\n", first ? first->c_str() : "-", second ? second->c_str() : "-");
    std::fflush(stdout);
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) == "mark") mark_init_started();
      // The folder becomes unwritable: a file now stands where it was (root ignores modes).
      if (std::string(argv[i]) == "unwritable" && first) {
        fs::remove_all(*first);
        std::FILE* f = std::fopen(first->c_str(), "w");
        if (f) std::fclose(f);
      }
    }
    throw std::runtime_error("configuration unreadable: /home/olgakuz/.config/x.json");
  }
  setup_logging({dir / "logs", false});
  CrashReporterWiring wiring;
  wiring.install_id = [dir] { return compute_install_id({[] { return std::optional<std::string>(); }, dir}); };
  auto reporter = std::make_shared<CrashReporter>(wiring);
  CrashReporterSettings settings;
  settings.version = "2.1.0";
  settings.log_file = dir / "logs" / LOG_FILE_NAME;
  settings.queue_dir = dir / CRASH_QUEUE_DIR_NAME;
  settings.fault_log = dir / FAULT_LOG_NAME;
  if (mode == "start" && argc >= 5) settings.endpoint = argv[3];
  reporter->init(settings);
  get_logger("helper")->info("helper up in mode {}", mode);

  if (mode == "segv") {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
    *static_cast<volatile int*>(page) = 42;
    return 4;
  }
  if (mode == "throw") {
    std::thread worker([] {
      ::pthread_setname_np(::pthread_self(), "worker");
      throw_from_worker();
    });
    worker.join();
    return 4;
  }
  if (mode == "start" && argc >= 5) {
    const bool consent = std::string(argv[4]) == "1";
    reporter->set_enabled(consent);
    if (consent) reporter->flush_pending(5.0);
    reporter->shutdown();
    shutdown_logging();
    return 0;
  }
  return 2;
}
