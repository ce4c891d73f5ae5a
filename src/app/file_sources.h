#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "common/event.h"
#include "common/worker_thread.h"

// How other programs hand files to the running instance: file arguments on the command line
// and "*.req" requests dropped into the "file_queue" directory.

namespace delvanook {

// The 35 audio and video extensions accepted on the command line, lower case with the dot.
extern const std::vector<std::string_view> MEDIA_EXTENSIONS;

// Name of the request directory inside the application data directory.
inline constexpr const char* FILE_QUEUE_DIR_NAME = "file_queue";
// Extension of a request file.
inline constexpr const char* REQUEST_EXTENSION = ".req";
// How long the watcher waits for the model before it serves requests anyway, in seconds.
inline constexpr double QUEUE_MODEL_WAIT_SEC = 180.0;
// Pause between two scans of the queue, in seconds.
inline constexpr double QUEUE_SCAN_INTERVAL_SEC = 1.0;
// How long command-line files wait for the model, in seconds.
inline constexpr double OPEN_WITH_MODEL_WAIT_SEC = 60.0;
// Pause between two command-line files, in seconds.
inline constexpr double OPEN_WITH_PAUSE_SEC = 0.5;

// True when the extension of `path`, in lower case, is one of MEDIA_EXTENSIONS.
bool has_media_extension(const std::filesystem::path& path);

// The arguments (without the program name) that name existing media files, as absolute
// paths in their order. Arguments beginning with "-" and every other argument are ignored.
std::vector<std::filesystem::path> collect_file_arguments(const std::vector<std::string>& args);

// When the instance named by the pid file `pid_file` runs (a live process of this same program),
// writes one request per file into `queue_dir` (under a temporary name, then renamed, so the
// watcher never reads half a request) and returns true: the running instance transcribes them.
// False, and nothing written, when no instance runs or a request cannot be written.
bool hand_over_to_running_instance(const std::filesystem::path& pid_file, const std::filesystem::path& queue_dir,
                                   const std::vector<std::filesystem::path>& files);

// Starts the transcription of one file; may throw.
using FileDispatch = std::function<void(const std::filesystem::path&)>;

// Waits until `gate` is set, `stop` is set or `timeout_sec` passes; true when `stop` was set.
bool wait_for_gate(const Event& gate, const Event& stop, double timeout_sec);

// Polls the request directory: each "*.req" file, in name order, is read and, when it names an
// existing file, dispatched; it is deleted once dispatched or refused with a logged reason (an
// empty or unreadable request, a missing file, a dispatch that threw), so a request is consumed
// once and never lost before its transcription started. Thread-safety: start/stop from the owner's thread; scan_once from one thread at a
// time.
class FileQueueWatcher {
 public:
  FileQueueWatcher(std::filesystem::path queue_dir, FileDispatch dispatch, const Event& model_loaded,
                   std::shared_ptr<spdlog::logger> log);
  ~FileQueueWatcher();
  FileQueueWatcher(const FileQueueWatcher&) = delete;
  FileQueueWatcher& operator=(const FileQueueWatcher&) = delete;

  // Creates the directory and starts the thread "FileQueueWatcher". Throws when the
  // directory cannot be created.
  void start();
  // Stops and joins the thread. Idempotent.
  void stop();
  bool is_running() const { return thread_.is_running(); }

  // One scan; returns the number of requests dispatched.
  int scan_once();

  const std::filesystem::path& queue_dir() const { return queue_dir_; }

 private:
  void run(const Event& stop);

  std::filesystem::path queue_dir_;
  FileDispatch dispatch_;
  const Event& model_loaded_;
  std::shared_ptr<spdlog::logger> log_;
  WorkerThread thread_;
};

// Dispatches the command-line files on the thread "OpenWithFiles" once the model is loaded
// (or after 60 s), 0.5 s apart. Thread-safety: owner's thread only.
class OpenWithFiles {
 public:
  OpenWithFiles(std::vector<std::filesystem::path> files, FileDispatch dispatch, const Event& model_loaded,
                std::shared_ptr<spdlog::logger> log, double model_wait_sec = OPEN_WITH_MODEL_WAIT_SEC,
                double pause_sec = OPEN_WITH_PAUSE_SEC);
  ~OpenWithFiles();
  OpenWithFiles(const OpenWithFiles&) = delete;
  OpenWithFiles& operator=(const OpenWithFiles&) = delete;

  void start();
  // Stops and joins; files not yet dispatched are dropped. Idempotent.
  void stop();
  // Waits until every file was dispatched (or the thread was stopped).
  void join() { thread_.join(); }

 private:
  std::vector<std::filesystem::path> files_;
  FileDispatch dispatch_;
  const Event& model_loaded_;
  std::shared_ptr<spdlog::logger> log_;
  double model_wait_sec_;
  double pause_sec_;
  WorkerThread thread_;
};

}  // namespace delvanook
