#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "core/config/config.h"
#include "core/values/recognition_values.h"
#include "infra/models/hub_client.h"

// Which models a backend needs, fetching them (the model mirror first, the model hub second)
// into the models cache folder, and where on disk a model lies.

namespace delvanook {

// Mirror file lists, chosen by the lower-cased mirror folder name (first match wins).
extern const std::vector<std::string> WHISPER_LARGE_MODEL_FILES;
extern const std::vector<std::string> WHISPER_MODEL_FILES;
extern const std::vector<std::string> GIGAAM_V3_FILES;
extern const std::vector<std::string> GIGAAM_V2_FILES;
extern const std::vector<std::string> PYANNOTE_MODEL_FILES;

// Repository fetched from the hub with an allow-list only.
inline constexpr const char* TURBO_RUSSIAN_REPO = "marbelott/whisper-large-v3-turbo-russian";
extern const std::vector<std::string> TURBO_RUSSIAN_ALLOW_PATTERNS;
// Subfolder of a snapshot that holds a converted Whisper model.
inline constexpr const char* CT2_SUBFOLDER = "ct2_int8_float16";
// The GigaAM variant the first-launch download always fetches.
inline constexpr const char* FIRST_LAUNCH_GIGAAM_VARIANT = "v3-e2e-rnnt";
// Written into a mirror folder once every listed file is present: the list itself and the
// size of each file ("files", "sizes").
inline constexpr const char* MIRROR_COMPLETE_MARKER = ".files.json";

// The models folder: the paths port's cache_dir + "models"; without a bound paths port,
// "%APPDATA%\DelvaNook\models" on Windows and "~/.cache/delvanook/models" elsewhere. Created
// when missing. The first call for a folder in this process removes the stale hub lock
// folders ".locks" and "hub/.locks" inside it. Thread-safe.
std::filesystem::path get_models_cache_dir();

// The mirror folder's list for a lower-cased folder name, absent for "ask files.json".
std::optional<std::vector<std::string>> mirror_file_list(const std::string& folder_name);

// Progress of one model's download, reported from the downloading thread.
struct DownloadProgress {
  // Display name or repository id of the model.
  std::string model;
  // File being fetched (its path inside the repository).
  std::string file;
  // Files completed so far, and how many there are (0 when not yet known).
  int files_done = 0;
  int files_total = 0;
  // Bytes of `file` received, and its size when known.
  std::uint64_t file_bytes = 0;
  std::optional<std::uint64_t> file_size;
  // Bytes received for this model in this run, all files together.
  std::uint64_t bytes_done = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Shows a first-launch download (the progress window). run() occupies the calling thread
// until finish() has been handled; the other calls come from the download thread, so an
// implementation forwards them to its own thread (queued calls).
class DownloadPresenter {
 public:
  virtual ~DownloadPresenter() = default;
  // "Downloading {name} ({i}/{n})..." before each model.
  virtual void set_status(const std::string& text) = 0;
  // Throttled byte and file progress.
  virtual void set_progress(const DownloadProgress& progress) = 0;
  // The download thread is done; run() returns soon after.
  virtual void finish() = 0;
  // Blocks the calling thread (in the window's event loop) until finish().
  virtual void run() = 0;
};

struct DownloaderSettings {
  // Models folder; empty means get_models_cache_dir().
  std::filesystem::path models_dir;
  // Model hub address.
  std::string hub_base_url = DEFAULT_HUB_BASE_URL;
  // Connect and stall time-out of each mirror file request, in seconds.
  double mirror_timeout_sec = 120.0;
  // Time-out of a mirror "files.json" request, in seconds.
  double manifest_timeout_sec = 10.0;
  // Connect and stall time-out of each hub request during a model download, in seconds.
  double hub_timeout_sec = 30.0;
  // Connect and stall time-out of single-file hub downloads for other components, in seconds.
  double hub_file_timeout_sec = 10.0;
  // Shortest interval between progress callbacks during a file, in seconds.
  double progress_interval_sec = 0.25;
  // Shortest interval between byte-progress log lines, in seconds.
  double log_interval_sec = 10.0;
};

// The model registries and the download logic. The program builds one instance at start-up
// and hands it to whoever needs it; tests make their own.
// Thread-safe: registries are guarded by a lock; downloads may run from any thread, but
// two downloads of the same repository at once are serialised.
class ModelDownloader {
 public:
  explicit ModelDownloader(DownloaderSettings settings = {});

  // Merges the configured maps into the registries (configured keys win) and takes the
  // configured mirror base when it is not blank (trimmed).
  void apply_config(const Config& config);
  void set_mirror_base_url(const std::string& url);
  void set_hub_base_url(const std::string& url);
  std::string mirror_base_url() const;
  std::string hub_base_url() const;

  std::filesystem::path models_dir() const;
  std::string get_whisper_repo(const std::string& model) const;
  std::string get_gigaam_repo(const std::string& variant) const;
  // The mirror folder name of `repo_id`, absent when unmapped or unsafe.
  std::optional<std::string> mirror_folder(const std::string& repo_id) const;
  // The mirror cache folder of a mapped repository when it holds every file of its list, each
  // with the size recorded when the folder was completed.
  std::optional<std::filesystem::path> get_mirror_model_path(const std::string& repo_id) const;
  // Present in the mirror cache (complete) or in the hub cache (see the .cpp for the rules).
  bool is_model_cached(const std::string& repo_id) const;

  // (repository id, display name) still missing for that backend; GigaAM first. "auto" is
  // resolved by resolve_backend() as on a machine without a GPU (see the .cpp).
  std::vector<std::pair<std::string, std::string>> get_models_to_download(
      const std::string& whisper_model = "large-v3-turbo", AsrBackend asr_backend = AsrBackend::auto_select,
      LanguageMode language_mode = LanguageMode::auto_detect) const;

  // Mirror first, then the hub. True when the repository is now on disk. Never throws.
  bool download_model(const std::string& repo_id, const ProgressCallback& progress = {});

  // The first-launch entry point. With a presenter, the downloads run on a thread of their
  // own while presenter->run() occupies the calling thread; without one they run here.
  // A model that could not be fetched is a network error; a window closed before the
  // downloads ended is cancelled. Never throws.
  Status ensure_models_downloaded(const std::string& whisper_model, AsrBackend asr_backend,
                                  LanguageMode language_mode, DownloadPresenter* presenter = nullptr,
                                  const ProgressCallback& progress = {});
  // The Whisper model on disk, fetched when missing (a network error when that fails).
  Status ensure_whisper_model_available(const std::string& whisper_model, const ProgressCallback& progress = {});

  std::optional<std::filesystem::path> get_whisper_local_path(const std::string& whisper_model) const;
  std::optional<std::filesystem::path> get_gigaam_model_path(const std::string& variant) const;

  // One file of a hub repository (the voice-activity, segmentation and embedding models),
  // cached under `cache_dir` or, when empty, under the models folder's "hub". Absent on
  // failure (logged). Never throws.
  std::optional<std::filesystem::path> hub_file_download(const std::string& repo_id,
                                                         const std::string& filename,
                                                         const std::filesystem::path& cache_dir = {});

  // Ends running transfers; later downloads fail until clear_stop().
  void request_stop() { stop_ = true; }
  void clear_stop() { stop_ = false; }

 private:
  bool _download_from_mirror(const std::string& repo_id, const ProgressCallback& progress);
  bool _download_from_hub(const std::string& repo_id, const ProgressCallback& progress);
  std::optional<std::vector<std::string>> _mirror_list_local(const std::string& folder_name,
                                                             const std::filesystem::path& folder) const;
  bool _hub_cached(const std::string& repo_id) const;

  DownloaderSettings settings_;
  mutable std::mutex mutex_;
  StringMap whisper_repo_map_;
  StringMap gigaam_repo_map_;
  StringMap mirror_map_;
  std::string mirror_base_url_;
  std::mutex download_mutex_;
  std::atomic<bool> stop_{false};
};

// Settings of the program's downloader: the defaults, with the hub address taken from
// HF_ENDPOINT when that is set.
DownloaderSettings downloader_settings_from_environment();

}  // namespace delvanook
