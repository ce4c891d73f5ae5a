/*
 * Brings media files into transcription by two routes: paths given on the command line, and
 * request files dropped into a queue directory. A second process writes its paths as request
 * files; the watcher scans the directory, reads the path inside each request and passes it to the
 * dispatch callback. Both worker threads first wait for the model gate and go on even if that wait
 * times out. Their pauses are waits on the thread's stop event, so a stop cuts them short. The
 * gate is held by reference and must outlive both classes.
 */
#include "app/file_sources.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ctime>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;

const std::vector<std::string_view> MEDIA_EXTENSIONS = {
    ".3gp", ".aac", ".ac3", ".aif", ".aifc", ".aiff", ".asf", ".au",  ".avi", ".caf", ".dts", ".eac3",
    ".flac", ".flv", ".m2ts", ".m4a", ".m4v", ".mka", ".mkv", ".mov", ".mp2", ".mp3", ".mp4", ".mpeg",
    ".mpg", ".mts", ".oga", ".ogg", ".ogv", ".opus", ".ts", ".wav", ".webm", ".wma", ".wmv"};

// Only the last extension counts and its case does not matter: "Talk.MP3" matches, while a file
// named just ".mp3" has no extension and does not.
bool has_media_extension(const fs::path& path) {
  const std::string ext = text::to_lower(path.extension().string());
  return std::find(MEDIA_EXTENSIONS.begin(), MEDIA_EXTENSIONS.end(), ext) != MEDIA_EXTENSIONS.end();
}

std::vector<fs::path> collect_file_arguments(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const auto& arg : args) {
    if (arg.empty() || arg[0] == '-') continue;
    const fs::path path(arg);
    std::error_code ec;
    if (!has_media_extension(path) || !fs::exists(path, ec)) continue;
    // A relative argument is resolved against this process's working directory now, because the
    // instance that finally reads the path may run in another one.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) continue;
    // Normalising works on the text alone: "/a/b/../c.wav" becomes "/a/c.wav" without resolving
    // symbolic links.
    files.push_back(absolute.lexically_normal());
  }
  return files;
}

namespace {

// The program file of a process, empty when it cannot be read.
fs::path program_of(const std::string& pid) {
  std::error_code ec;
  // The link is unreadable when the process is gone or may not be inspected; both cases give an
  // empty path, which the caller takes as no running instance.
  const fs::path exe = fs::read_symlink(fs::path("/proc") / pid / "exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

bool hand_over_to_running_instance(const fs::path& pid_file, const fs::path& queue_dir,
                                   const std::vector<fs::path>& files) {
  if (files.empty()) return false;
  std::string pid;
  try {
    pid = std::string(text::trim(read_file(pid_file)));
  } catch (const std::exception&) {
    return false;
  }
  // The text becomes part of a /proc path, so anything but plain digits is refused.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  // A pid file that names this very process means there is no other instance to hand over to.
  if (pid == std::to_string(::getpid())) return false;
  // A stale pid file may name an unrelated process that reuses the number.
  const fs::path running = program_of(pid), self = program_of("self");
  // File names are compared, not whole paths, so the same program started from another directory
  // still counts as the running instance.
  if (running.empty() || self.empty() || running.filename() != self.filename()) return false;
  std::error_code ec;
  fs::create_directories(queue_dir, ec);
  if (ec) return false;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &parts);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Time with milliseconds, then process id, then index: the last two keep apart names made in
    // the same millisecond by two processes or within one batch.
    const std::string name = fmt::format("{}{:03d}_{}_{}", stamp, millis, ::getpid(), i);
    const fs::path tmp = queue_dir / (name + ".tmp");
    try {
      atomic_write_file(tmp, files[i].string());
      fs::rename(tmp, queue_dir / (name + REQUEST_EXTENSION));
    } catch (const std::exception&) {
      fs::remove(tmp, ec);
      // True once at least one request is queued, because the running instance will serve it. A
      // failure at the first file gives false; one at the third gives true with two requests in
      // the queue.
      return i > 0;
    }
  }
  return true;
}

// Stop is tested before the gate, so it wins when both are set. A set gate and a timeout both give
// false, and callers carry on in either case.
bool wait_for_gate(const Event& gate, const Event& stop, double timeout_sec) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout_sec);
  while (!stop.is_set()) {
    if (gate.is_set()) return false;
    const double left = std::chrono::duration<double>(deadline - clock::now()).count();
    if (left <= 0) return false;
    // The stop event is the one that must react at once; the gate is polled.
    if (stop.wait(std::min(left, 0.1))) return true;
  }
  return true;
}

FileQueueWatcher::FileQueueWatcher(fs::path queue_dir, FileDispatch dispatch, const Event& model_loaded,
                                   std::shared_ptr<spdlog::logger> log)
    : queue_dir_(std::move(queue_dir)), dispatch_(std::move(dispatch)), model_loaded_(model_loaded),
      log_(std::move(log)) {}

// The thread's function captures this object, so it has to end before the members go away.
FileQueueWatcher::~FileQueueWatcher() { stop(); }

void FileQueueWatcher::start() {
  fs::create_directories(queue_dir_);
  thread_.start("FileQueueWatcher", [this](const Event& stop) { run(stop); });
}

void FileQueueWatcher::stop() { thread_.stop(); }

void FileQueueWatcher::run(const Event& stop) {
  log_->info("file_queue watcher: polling {}", queue_dir_.string());
  if (wait_for_gate(model_loaded_, stop, QUEUE_MODEL_WAIT_SEC)) return;
  while (!stop.is_set()) {
    // An exception from a scan, such as a missing directory, costs one round; the next scan tries
    // again.
    try {
      scan_once();
    } catch (const std::exception& e) {
      log_->error("queue watcher loop error: {}", e.what());
    }
    if (stop.wait(QUEUE_SCAN_INTERVAL_SEC)) return;
  }
}

int FileQueueWatcher::scan_once() {
  // Requests are collected before any is handled, since handling deletes files from the directory
  // being iterated.
  std::vector<fs::path> requests;
  for (const auto& entry : fs::directory_iterator(queue_dir_)) {
    if (entry.path().extension() == REQUEST_EXTENSION) requests.push_back(entry.path());
  }
  std::sort(requests.begin(), requests.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  int dispatched = 0;
  for (const auto& request : requests) {
    std::string target;
    // Tells an unreadable request from an empty one: both leave the target empty, but the
    // unreadable one has already been logged.
    bool readable = true;
    try {
      target = std::string(text::trim(read_file(request)));
    } catch (const std::exception& e) {
      log_->error("queue: read {} failed: {}", request.string(), e.what());
      readable = false;
    }
    // A request leaves the queue only once it was started or refused with a logged reason.
    std::error_code ec;
    const auto consume = [&] { fs::remove(request, ec); };
    if (target.empty()) {
      if (readable) log_->warn("queue: {} names no file", request.filename().string());
      consume();
      continue;
    }
    const fs::path path(target);
    if (!fs::exists(path, ec)) {
      log_->warn("queue: {} does not exist", target);
      consume();
      continue;
    }
    log_->info("queue: dispatching {}", path.filename().string());
    try {
      dispatch_(path);
      ++dispatched;
    } catch (const std::exception& e) {
      log_->error("queue: dispatch failed for {}: {}", target, e.what());
    }
    consume();
  }
  return dispatched;
}

OpenWithFiles::OpenWithFiles(std::vector<fs::path> files, FileDispatch dispatch, const Event& model_loaded,
                             std::shared_ptr<spdlog::logger> log, double model_wait_sec, double pause_sec)
    : files_(std::move(files)), dispatch_(std::move(dispatch)), model_loaded_(model_loaded), log_(std::move(log)),
      model_wait_sec_(model_wait_sec), pause_sec_(pause_sec) {}

OpenWithFiles::~OpenWithFiles() { stop(); }

void OpenWithFiles::start() {
  thread_.start("OpenWithFiles", [this](const Event& stop) {
    if (wait_for_gate(model_loaded_, stop, model_wait_sec_)) return;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // The pause comes before each file except the first, so a single file starts at once; a stop
      // during it drops the rest.
      if (i > 0 && stop.wait(pause_sec_)) return;
      try {
        dispatch_(files_[i]);
      } catch (const std::exception& e) {
        log_->error("Open With: failed to start {}: {}", files_[i].string(), e.what());
      }
    }
  });
}

void OpenWithFiles::stop() { thread_.stop(); }

}  // namespace delvanook
