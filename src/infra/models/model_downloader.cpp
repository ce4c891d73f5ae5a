/*
 * Finds speech models on disk and downloads the absent ones from two sources: a mirror of flat
 * folders and the model hub, reached through HubClient. download_model tries the mirror first when
 * the repository is mapped to a folder there, then the hub. The lookups judge a model by what
 * those downloads leave behind: listed files and recorded sizes for the mirror, refs and records
 * for the hub. mutex_ guards the maps and addresses, download_mutex_ lets one download_model call
 * run at a time, and stop_ is handed to the transfers so that they can be ended early.
 */
#include "infra/models/model_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/text.h"
#include "infra/models/safe_names.h"
#include "infra/net/http_client.h"
#include "ports/registry.h"

namespace delvanook {
namespace fs = std::filesystem;

// These lists serve both ways: they name what is fetched from the mirror and what a cached mirror
// folder must contain. Adding a name therefore makes existing folders count as incomplete until
// that file has been fetched.
const std::vector<std::string> WHISPER_LARGE_MODEL_FILES = {
    "config.json", "model.bin", "tokenizer.json", "vocabulary.json", "preprocessor_config.json"};
const std::vector<std::string> WHISPER_MODEL_FILES = {"config.json", "model.bin", "tokenizer.json",
                                                      "vocabulary.txt"};
const std::vector<std::string> GIGAAM_V3_FILES = {
    "config.json",          "v3_vocab.txt",          "v3_e2e_ctc_vocab.txt",     "v3_e2e_rnnt_vocab.txt",
    "v3_ctc.onnx",          "v3_rnnt_encoder.onnx",  "v3_rnnt_decoder.onnx",     "v3_rnnt_joint.onnx",
    "v3_e2e_ctc.onnx",      "v3_e2e_rnnt_encoder.onnx", "v3_e2e_rnnt_decoder.onnx", "v3_e2e_rnnt_joint.onnx"};
const std::vector<std::string> GIGAAM_V2_FILES = {"config.json",          "v2_vocab.txt",
                                                  "v2_ctc.onnx",          "v2_rnnt_encoder.onnx",
                                                  "v2_rnnt_decoder.onnx", "v2_rnnt_joint.onnx"};
const std::vector<std::string> PYANNOTE_MODEL_FILES = {"config.yaml", "pytorch_model.bin"};
// Narrows the hub download of this one repository; HubClient keeps a file when at least one
// pattern matches its path.
const std::vector<std::string> TURBO_RUSSIAN_ALLOW_PATTERNS = {
    "ct2_int8_float16/*", "tokenizer.json", "preprocessor_config.json", "config.json",
    "generation_config.json", "*.txt", "README.md"};

namespace {

constexpr const char* DEFAULT_GIGAAM_REPO = "istupakov/gigaam-v3-onnx";
constexpr const char* MIRROR_CACHE = "mirror_cache";
// 1u << 20 is 1,048,576 bytes, the bound for a mirror's "files.json", which is read into memory.
constexpr std::uint64_t MAX_MANIFEST_BYTES = 1u << 20;

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("model_downloader");
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A variable that is set but empty counts as unset. Without a usable one the current folder stands
// in.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
#if defined(_WIN32)
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
#endif
  return fs::current_path();
}

// Prefers the application's own cache folder. When no paths port is bound, the exception is
// swallowed and the platform's default location is used; other errors pass through.
fs::path resolve_models_dir() {
  try {
    return get_paths()->cache_dir() / "models";
  } catch (const PortNotBoundError&) {
  }
#if defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  fs::path base = appdata && *appdata ? fs::path(appdata) : home_dir();
  return base / "DelvaNook" / "models";
#else
  return home_dir() / ".cache" / "delvanook" / "models";
#endif
}

// Lock files of an interrupted hub download would block later ones; the first use of a
// models folder in this process removes them.
fs::path prepare_models_dir(const fs::path& dir) {
  fs::create_directories(dir);
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  std::lock_guard lock(mutex);
  // The key is the absolute, normalised path, so "models" and "./models" count as one folder. It
  // is entered before the cleaning, so a removal that fails is not tried again in this process.
  if (!cleaned.insert(fs::absolute(dir).lexically_normal().string()).second) return dir;
  for (const fs::path& locks : {dir / ".locks", dir / "hub" / ".locks"}) {
    std::error_code error;
    if (!fs::exists(locks, error)) continue;
    fs::remove_all(locks, error);
    if (error) {
      logger()->debug("Cannot remove {}: {}", locks.string(), error.message());
    } else {
      logger()->info("Cleaned stale HF locks: {}", locks.string());
    }
  }
  return dir;
}

bool has_onnx_file(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".onnx" && entry.is_regular_file()) return true;
  }
  return false;
}

double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Turns per-file byte counts into DownloadProgress callbacks and log lines at a bounded rate.
// File starts and completions are always reported.
class ProgressReporter {
 public:
  ProgressReporter(std::string model, const ProgressCallback& callback, const DownloaderSettings& settings)
      : callback_(callback), settings_(settings) {
    state_.model = std::move(model);
  }

  // The total may arrive late or repeatedly: the hub path learns it from the first report and sets
  // it again with each one.
  void set_total(int files) { state_.files_total = files; }

  void file_started(const std::string& file, std::optional<std::uint64_t> size) {
    state_.file = file;
    state_.file_bytes = 0;
    state_.file_size = size;
    emit(true);
  }

  // `bytes` is the running count of the current file, so the total grows by the difference: going
  // from 300 to 500 adds 200. If a transfer starts over and the count falls to 100, min(100, 500)
  // makes the step 0 instead of letting the unsigned subtraction wrap, and counting goes on from
  // 100.
  void file_bytes(std::uint64_t bytes, std::optional<std::uint64_t> size) {
    state_.bytes_done += bytes - std::min(bytes, state_.file_bytes);
    state_.file_bytes = bytes;
    if (size) state_.file_size = size;
    emit(false);
    const auto now = Clock::now();
    if (now - last_log_ >= std::chrono::duration<double>(settings_.log_interval_sec)) {
      last_log_ = now;
      if (state_.file_size) {
        logger()->info("Downloading {}: {:.1f}/{:.1f} MiB", state_.file, mib(bytes), mib(*state_.file_size));
      } else {
        logger()->info("Downloading {}: {:.1f} MiB", state_.file, mib(bytes));
      }
    }
  }

  // Files found in the cache come here without file_started, so they raise the file count but add
  // no bytes.
  void file_done() {
    ++state_.files_done;
    emit(true);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Forced reports restart the interval too, so a byte count right after a file start is held
  // back.
  void emit(bool always) {
    if (!callback_) return;
    const auto now = Clock::now();
    if (!always && now - last_emit_ < std::chrono::duration<double>(settings_.progress_interval_sec)) return;
    last_emit_ = now;
    // An exception from the display is logged and dropped, so it does not break off the transfer
    // that is reporting.
    try {
      callback_(state_);
    } catch (const std::exception& e) {
      logger()->warn("Progress callback failed: {}", e.what());
    }
  }

  // Both members are references: the callback and the settings must outlive the reporter.
  const ProgressCallback& callback_;
  const DownloaderSettings& settings_;
  DownloadProgress state_;
  Clock::time_point last_emit_{};
  // Starting at the present moment delays the first log line by a full interval, so a model that
  // arrives faster logs no byte counts.
  Clock::time_point last_log_ = Clock::now();
};

// Sizes the completion marker of a mirror folder recorded, by file; empty without a marker
// or when it predates the sizes.
std::map<std::string, std::uint64_t> recorded_mirror_sizes(const fs::path& folder) {
  std::map<std::string, std::uint64_t> sizes;
  std::error_code error;
  if (!fs::is_regular_file(folder / MIRROR_COMPLETE_MARKER, error)) return sizes;
  try {
    nlohmann::json json = nlohmann::json::parse(read_file(folder / MIRROR_COMPLETE_MARKER), nullptr, false);
    if (json.is_object() && json.contains("sizes") && json["sizes"].is_object()) {
      // An entry whose size is not an unsigned number is left out; its file is then checked for
      // presence alone.
      for (const auto& [name, size] : json["sizes"].items())
        if (size.is_number_unsigned()) sizes[name] = size.get<std::uint64_t>();
    }
  } catch (const std::exception& e) {
    logger()->debug("Cannot read {}: {}", (folder / MIRROR_COMPLETE_MARKER).string(), e.what());
  }
  return sizes;
}

// Why `file` of a mirror folder is not as it was when the folder was completed, or empty.
std::string mirror_file_fault(const fs::path& folder, const std::string& file,
                              const std::map<std::string, std::uint64_t>& sizes) {
  std::error_code error;
  if (!fs::is_regular_file(folder / file, error)) return "missing";
  auto it = sizes.find(file);
  // Without a recorded size there is nothing to compare with, so being present is enough.
  if (it == sizes.end()) return {};
  const std::uint64_t found = fs::file_size(folder / file, error);
  if (error || found != it->second) return fmt::format("expected {} bytes, found {}", it->second, found);
  return {};
}

// Tells two cases apart: unusable text gives nullopt, and an object without "files" gives an empty
// list. A single entry that is not a string rejects the whole list, as in {"files": ["a.bin", 3]}.
std::optional<std::vector<std::string>> parse_file_list(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  std::vector<std::string> files;
  auto it = json.find("files");
  if (it == json.end()) return files;
  if (!it->is_array()) return std::nullopt;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    files.push_back(item.get<std::string>());
  }
  return files;
}

}  // namespace

// Creates the folder if needed, so even a pure lookup may write to the disk.
fs::path get_models_cache_dir() {
  return prepare_models_dir(resolve_models_dir());
}

// Matches parts of the lower-cased name, the more specific ones first: "whisper-large-v3" also
// contains "whisper" and would get the wrong vocabulary file if the general test came earlier.
// With nullopt the list has to come from the mirror or from the folder's marker.
std::optional<std::vector<std::string>> mirror_file_list(const std::string& folder_name) {
  const std::string name = text::to_lower_ascii(folder_name);
  auto has = [&name](const char* part) { return name.find(part) != std::string::npos; };
  if (has("whisper-large") || has("whisper-turbo")) return WHISPER_LARGE_MODEL_FILES;
  if (has("whisper")) return WHISPER_MODEL_FILES;
  if (has("gigaam-v3")) return GIGAAM_V3_FILES;
  if (has("gigaam-v2")) return GIGAAM_V2_FILES;
  if (has("pyannote")) return PYANNOTE_MODEL_FILES;
  return std::nullopt;
}

ModelDownloader::ModelDownloader(DownloaderSettings settings)
    : settings_(std::move(settings)),
      whisper_repo_map_(default_whisper_repo_map()),
      gigaam_repo_map_(default_gigaam_repo_map()),
      mirror_map_(default_mirror_map()),
      mirror_base_url_(DEFAULT_MIRROR_BASE_URL) {}

// Config entries are laid over the present maps: a key that exists is replaced, a new one is
// added, and the rest stay. Applying a second config therefore keeps keys that only the first one
// had. A blank mirror address leaves the current one in force.
void ModelDownloader::apply_config(const Config& config) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : config.whisper_repo_map) whisper_repo_map_[key] = value;
  for (const auto& [key, value] : config.gigaam_repo_map) gigaam_repo_map_[key] = value;
  for (const auto& [key, value] : config.mirror_map) mirror_map_[key] = value;
  const std::string base(text::trim_ascii(config.mirror_base_url));
  if (!base.empty()) mirror_base_url_ = base;
  logger()->info("model_downloader: applied config (whisper={} gigaam={} mirror={} base={})",
              whisper_repo_map_.size(), gigaam_repo_map_.size(), mirror_map_.size(), mirror_base_url_);
}

void ModelDownloader::set_mirror_base_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  const std::string base(text::trim_ascii(url));
  if (!base.empty()) mirror_base_url_ = base;
}

// Takes effect with the next hub request that is set up, since the address is copied into the
// options of each new HubClient. A blank address is ignored.
void ModelDownloader::set_hub_base_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  const std::string base(text::trim_ascii(url));
  if (!base.empty()) settings_.hub_base_url = base;
}

std::string ModelDownloader::mirror_base_url() const {
  std::lock_guard lock(mutex_);
  return mirror_base_url_;
}

std::string ModelDownloader::hub_base_url() const {
  std::lock_guard lock(mutex_);
  return settings_.hub_base_url;
}

// An empty setting selects the default folder. Either way the folder is created and its stale
// locks are cleared on first use.
fs::path ModelDownloader::models_dir() const {
  return settings_.models_dir.empty() ? get_models_cache_dir() : prepare_models_dir(settings_.models_dir);
}

// A model without a map entry gets a repository name built from the fixed prefix and the model's
// name.
std::string ModelDownloader::get_whisper_repo(const std::string& model) const {
  std::lock_guard lock(mutex_);
  auto it = whisper_repo_map_.find(model);
  return it != whisper_repo_map_.end() ? it->second : "Systran/faster-whisper-" + model;
}

std::string ModelDownloader::get_gigaam_repo(const std::string& variant) const {
  std::lock_guard lock(mutex_);
  auto it = gigaam_repo_map_.find(variant);
  return it != gigaam_repo_map_.end() ? it->second : DEFAULT_GIGAAM_REPO;
}

// Gives nullopt both for an unmapped repository and for an unsafe folder name, so in both cases
// the callers go on as if there were no mirror. The name is joined to a local path and to the
// mirror's address, hence the check.
std::optional<std::string> ModelDownloader::mirror_folder(const std::string& repo_id) const {
  std::lock_guard lock(mutex_);
  auto it = mirror_map_.find(repo_id);
  if (it == mirror_map_.end()) return std::nullopt;
  if (!is_safe_file_name(it->second)) {
    logger()->warn("Ignoring unsafe mirror folder name '{}' for {}", it->second, repo_id);
    return std::nullopt;
  }
  return it->second;
}

// Finds out which files the folder should hold without using the network. The built-in list wins;
// for other folders the marker of a finished download supplies the names, and one unsafe name
// voids that list.
std::optional<std::vector<std::string>> ModelDownloader::_mirror_list_local(const std::string& folder_name,
                                                                            const fs::path& folder) const {
  if (auto list = mirror_file_list(folder_name)) return list;
  try {
    auto list = parse_file_list(read_file(folder / MIRROR_COMPLETE_MARKER));
    if (!list || std::any_of(list->begin(), list->end(), [](const std::string& f) { return !is_safe_file_name(f); })) {
      return std::nullopt;
    }
    return list;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns the folder when each listed file is present and has its recorded size. A folder of a
// known family passes without a marker, on presence alone; others need the marker for their list.
std::optional<fs::path> ModelDownloader::get_mirror_model_path(const std::string& repo_id) const {
  auto name = mirror_folder(repo_id);
  if (!name) return std::nullopt;
  try {
    const fs::path folder = models_dir() / MIRROR_CACHE / *name;
    if (!fs::is_directory(folder)) return std::nullopt;
    auto list = _mirror_list_local(*name, folder);
    if (!list || list->empty()) return std::nullopt;
    const auto sizes = recorded_mirror_sizes(folder);
    for (const std::string& file : *list) {
      const std::string fault = mirror_file_fault(folder, file, sizes);
      if (fault.empty()) continue;
      // A missing file is the normal state of an unfinished folder, so it is not logged as damage.
      if (fault != "missing") logger()->warn("Mirror cache of {} is damaged: {} {}", repo_id, file, fault);
      return std::nullopt;
    }
    return folder;
  } catch (const std::exception& e) {
    logger()->debug("Cannot inspect the mirror cache of {}: {}", repo_id, e.what());
    return std::nullopt;
  }
}

bool ModelDownloader::_hub_cached(const std::string& repo_id) const {
  try {
    for (const fs::path& snapshot : hub_complete_snapshots(models_dir(), repo_id)) {
      if (folder_size(snapshot) == 0) continue;
      // A snapshot can agree with its record and still hold no model, so GigaAM repositories must
      // also show an .onnx file.
      if (text::to_lower_ascii(repo_id).find("gigaam") != std::string::npos && !has_onnx_file(snapshot)) {
        logger()->warn("GigaAM cache incomplete: no .onnx files in {}", snapshot.string());
        return false;
      }
      return true;
    }
  } catch (const std::exception& e) {
    logger()->debug("Cannot scan the hub cache for {}: {}", repo_id, e.what());
  }
  return false;
}

bool ModelDownloader::is_model_cached(const std::string& repo_id) const {
  // The hub cache is asked first; the mirror folder is looked at when that gives no model.
  return _hub_cached(repo_id) || get_mirror_model_path(repo_id).has_value();
}

std::vector<std::pair<std::string, std::string>> ModelDownloader::get_models_to_download(
    const std::string& whisper_model, AsrBackend asr_backend, LanguageMode language_mode) const {
  // No GPU probe here: this runs at first launch before anything else is loaded, and a probe
  // would load the GPU runtime just to pick a download. With a usable GPU, "auto" later
  // resolves to Whisper when the model is loaded, and the loader fetches the Whisper model
  // then (ensure_whisper_model_available); until then GigaAM is the right first download for
  // Russian-only dictation.
  const AsrBackend backend = resolve_backend(asr_backend, language_mode, /*gpu_available=*/false);
  // Each pair is the repository id, used for the download, and the name shown to the user. The two
  // backend questions are asked separately, so a backend that uses both families can list two
  // models.
  std::vector<std::pair<std::string, std::string>> needed;
  if (uses_gigaam(backend)) {
    const std::string repo = get_gigaam_repo(FIRST_LAUNCH_GIGAAM_VARIANT);
    if (!is_model_cached(repo)) needed.emplace_back(repo, std::string("GigaAM ") + FIRST_LAUNCH_GIGAAM_VARIANT);
  }
  if (uses_whisper(backend)) {
    const std::string repo = get_whisper_repo(whisper_model);
    if (!is_model_cached(repo)) needed.emplace_back(repo, "Whisper " + whisper_model);
  }
  return needed;
}

bool ModelDownloader::download_model(const std::string& repo_id, const ProgressCallback& progress) {
  // Held for the whole download, so a second caller waits here, possibly for minutes. mutex_ is
  // separate so that the getters stay usable meanwhile.
  std::lock_guard lock(download_mutex_);
  try {
    if (mirror_folder(repo_id)) {
      // A mirror attempt that returns false falls through to the hub, including one that fetched
      // just some of its files.
      if (_download_from_mirror(repo_id, progress)) return true;
      logger()->warn("Mirror download failed for {}, trying HuggingFace...", repo_id);
    } else {
      logger()->info("No mirror mapping for {}, going direct to HuggingFace", repo_id);
    }
    if (_download_from_hub(repo_id, progress)) return true;
  } catch (const std::exception& e) {
    logger()->error("Download of {} failed: {}", repo_id, e.what());
  }
  logger()->error("Failed to download {} from all sources", repo_id);
  return false;
}

bool ModelDownloader::_download_from_mirror(const std::string& repo_id, const ProgressCallback& progress) {
  // Needs a repository that has a mapping, which download_model has tested. The name serves both
  // as the local folder and as the last part of the mirror address.
  const std::string folder_name = *mirror_folder(repo_id);
  const fs::path folder = models_dir() / MIRROR_CACHE / folder_name;
  fs::create_directories(folder);
  const std::string folder_url = without_trailing_slashes(mirror_base_url()) + "/" + folder_name;

  std::vector<std::string> files;
  // A known family needs no request for its list; other folders must publish a "files.json" on the
  // mirror.
  if (auto list = mirror_file_list(folder_name)) {
    files = *list;
  } else {
    HttpRequest request;
    request.url = folder_url + "/files.json";
    request.user_agent = MODEL_MIRROR_USER_AGENT;
    request.connect_timeout_sec = settings_.manifest_timeout_sec;
    request.stall_timeout_sec = settings_.manifest_timeout_sec;
    request.max_body_bytes = MAX_MANIFEST_BYTES;
    request.stop = &stop_;
    std::string body;
    HttpResponse response = http_get_string(request, body);
    // A failed request, malformed text and an empty list all end in the same refusal.
    auto parsed = response.ok ? parse_file_list(body) : std::nullopt;
    if (!parsed || parsed->empty()) {
      logger()->error("Cannot determine file list for {} from mirror", repo_id);
      return false;
    }
    files = std::move(*parsed);
  }
  // The whole list is checked before the first transfer, so one bad name means that nothing is
  // fetched. Names must be plain file names, which keeps mirror folders flat.
  for (const std::string& file : files) {
    if (!is_safe_file_name(file)) {
      logger()->error("Refusing mirror file list for {}: unsafe file name '{}'", repo_id, file);
      return false;
    }
  }

  ProgressReporter reporter(repo_id, progress, settings_);
  reporter.set_total(static_cast<int>(files.size()));
  // Comes from the marker of an earlier finished download. Without one the map is empty, and files
  // already present are taken as they are.
  const auto recorded = recorded_mirror_sizes(folder);
  for (const std::string& file : files) {
    const fs::path target = folder / file;
    if (fs::is_regular_file(target)) {
      // A file the completed folder had with another size was damaged since: fetch it again.
      const std::string fault = mirror_file_fault(folder, file, recorded);
      if (fault.empty()) {
        reporter.file_done();
        continue;
      }
      logger()->warn("Cached mirror file {} of {} is damaged ({}), fetching it again", file, repo_id, fault);
      std::error_code removed;
      fs::remove(target, removed);
    }
    // Leaves the loop instead of returning, so the count below still decides: a stop with files
    // outstanding gives false.
    if (stop_) break;
    logger()->info("Downloading {} from mirror...", file);
    reporter.file_started(file, std::nullopt);
    HttpRequest request;
    request.url = folder_url + "/" + file;
    request.user_agent = MODEL_MIRROR_USER_AGENT;
    request.connect_timeout_sec = settings_.mirror_timeout_sec;
    request.stall_timeout_sec = settings_.mirror_timeout_sec;
    request.stop = &stop_;
    HttpResponse response = download_to_file(
        request, target, {}, [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
          reporter.file_bytes(bytes, total);
        });
    if (response.ok) {
      reporter.file_done();
    } else {
      // The loop goes on after a failed file, so the next attempt finds more of the folder in
      // place.
      logger()->warn("Failed to download {}: {}", request.url, response.error);
    }
  }

  // Counts files on disk, not successful transfers, so those from earlier runs are included. With
  // 5 names and 4 files the result is "4/5 files" and false.
  const auto done = std::count_if(files.begin(), files.end(),
                                  [&](const std::string& file) { return fs::is_regular_file(folder / file); });
  if (done != static_cast<long>(files.size())) {
    logger()->warn("Mirror download incomplete for {}: {}/{} files", repo_id, done, files.size());
    return false;
  }
  try {
    // Written after the completeness test, so a marker stands for a folder that had its whole
    // list. Failing to write it is just logged, because the files themselves are in place.
    nlohmann::ordered_json marker;
    marker["files"] = files;
    // The sizes let a later start tell a damaged folder without the network.
    nlohmann::ordered_json sizes = nlohmann::ordered_json::object();
    for (const std::string& file : files) sizes[file] = fs::file_size(folder / file);
    marker["sizes"] = sizes;
    atomic_write_file(folder / MIRROR_COMPLETE_MARKER, marker.dump());
  } catch (const std::exception& e) {
    logger()->warn("Cannot record the file list of {}: {}", folder.string(), e.what());
  }
  logger()->info("Model {} downloaded successfully from mirror ({} files)", repo_id, files.size());
  return true;
}

bool ModelDownloader::_download_from_hub(const std::string& repo_id, const ProgressCallback& progress) {
  try {
    const fs::path dir = models_dir();
    // Clears the remains of interrupted transfers in both caches: this folder holds whole
    // snapshots, and "hub" is the default place of hub_file_download.
    remove_incomplete_blobs(dir, repo_id);
    remove_incomplete_blobs(dir / "hub", repo_id);
    HubOptions options;
    options.base_url = hub_base_url();
    options.timeout_sec = settings_.hub_timeout_sec;
    options.user_agent = MODEL_MIRROR_USER_AGENT;
    options.stop = &stop_;
    HubClient client(options);
    // An empty list selects the whole repository.
    const std::vector<std::string> patterns =
        repo_id == TURBO_RUSSIAN_REPO ? TURBO_RUSSIAN_ALLOW_PATTERNS : std::vector<std::string>{};
    ProgressReporter reporter(repo_id, progress, settings_);
    // Translates the hub client's reports into reporter calls by their values: done ends a file,
    // zero bytes marks its start, and other values are running counts. `done` is tested first
    // because a file found in the cache is reported as done with zero bytes and must not look like
    // a start.
    client.snapshot_download(repo_id, dir, patterns, [&](const HubFileProgress& p) {
      reporter.set_total(p.count);
      if (p.done) {
        reporter.file_done();
      } else if (p.bytes == 0) {
        reporter.file_started(p.file, p.size);
      } else {
        reporter.file_bytes(p.bytes, p.size);
      }
    });
    logger()->info("Model {} downloaded successfully from HuggingFace", repo_id);
    return true;
  } catch (const std::exception& e) {
    logger()->error("HuggingFace download failed for {}: {}", repo_id, e.what());
    return false;
  }
}

// Downloads what get_models_to_download names and stops at the first model that fails. Without a
// presenter this happens on the calling thread. With one, the calling thread runs the presenter
// while a worker downloads, and the function returns after both have ended.
Status ModelDownloader::ensure_models_downloaded(const std::string& whisper_model, AsrBackend asr_backend,
                                                 LanguageMode language_mode, DownloadPresenter* presenter,
                                                 const ProgressCallback& progress) {
  std::vector<std::pair<std::string, std::string>> missing;
  try {
    missing = get_models_to_download(whisper_model, asr_backend, language_mode);
  } catch (const std::exception& e) {
    return status_from_exception(e);
  }
  if (missing.empty()) {
    logger()->info("All models are already cached");
    return Status::success();
  }
  std::string names;
  for (const auto& [repo, name] : missing) names += (names.empty() ? "" : ", ") + name;
  logger()->info("Need to download {} model(s): {}", missing.size(), names);

  const size_t n = missing.size();
  if (!presenter) {
    try {
      for (size_t i = 0; i < n; ++i) {
        logger()->info("Downloading model {}/{}: {}", i + 1, n, missing[i].second);
        if (!download_model(missing[i].first, progress))
          return Status::error(ErrorKind::network, "Failed to download " + missing[i].second);
      }
      return Status::success();
    } catch (const std::exception& e) {
      return status_from_exception(e);
    }
  }

  // Written by the worker and read after the join, so it needs no lock. `finished` is atomic
  // because it is read while the worker may still be running.
  Status result = Status::error(ErrorKind::cancelled, "The download did not finish");
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      // Runs on the worker thread, so the presenter and the caller's own callback are both called
      // from there.
      const ProgressCallback forward = [&](const DownloadProgress& p) {
        presenter->set_progress(p);
        if (progress) progress(p);
      };
      Status outcome = Status::success();
      for (size_t i = 0; i < n; ++i) {
        const std::string& name = missing[i].second;
        presenter->set_status(fmt::format("Downloading {} ({}/{})...", name, i + 1, n));
        if (!download_model(missing[i].first, forward)) {
          outcome = Status::error(ErrorKind::network, "Failed to download " + name);
          break;
        }
      }
      result = outcome;
    } catch (const std::exception& e) {
      result = status_from_exception(e);
    } catch (...) {
      result = Status::error(ErrorKind::failed, "unknown error");
    }
    // Set before finish(): when that call makes run() return, the waiting thread must already see
    // the work as finished, or it would take the end for a window closed early.
    finished = true;
    try {
      presenter->finish();
    } catch (const std::exception& e) {
      logger()->error("Closing the progress window failed: {}", e.what());
    }
  });
  // A presenter that throws is handled like one that was closed: the code goes on to stop and join
  // the worker. Leaving with the thread still joinable would terminate the process.
  try {
    presenter->run();
  } catch (const std::exception& e) {
    logger()->error("Progress window failed: {}", e.what());
  }
  // Read once and kept, because the worker sets the flag before the join ends and the later
  // decisions need the state at this moment.
  const bool stopped_here = !finished;
  if (stopped_here) request_stop();  // the window went away early: end the transfers
  worker.join();
  // Withdrawn after the join: earlier, the worker might miss the request, and left standing it
  // would end later downloads too.
  if (stopped_here) clear_stop();
  // Transfers the closed window ended are not network failures.
  if (stopped_here && !result.ok()) return Status::error(ErrorKind::cancelled, result.message());
  return result;
}

// Handles a single Whisper model on the calling thread. A cached model returns success without
// touching the network.
Status ModelDownloader::ensure_whisper_model_available(const std::string& whisper_model,
                                                       const ProgressCallback& progress) {
  const std::string repo = get_whisper_repo(whisper_model);
  if (is_model_cached(repo)) return Status::success();
  logger()->info("Whisper model {} not cached, downloading...", whisper_model);
  if (!download_model(repo, progress)) {
    return Status::error(ErrorKind::network,
                         fmt::format("Failed to download Whisper {}. Check internet connection.", whisper_model));
  }
  return Status::success();
}

// Returns the folder that directly holds "model.bin". The mirror folder comes first, then the hub
// snapshots, where the file may lie at the top or in CT2_SUBFOLDER; in the second case the
// subfolder is the result, not the snapshot.
std::optional<fs::path> ModelDownloader::get_whisper_local_path(const std::string& whisper_model) const {
  const std::string repo = get_whisper_repo(whisper_model);
  try {
    if (auto mirror = get_mirror_model_path(repo); mirror && fs::is_regular_file(*mirror / "model.bin")) {
      return mirror;
    }
    for (const fs::path& snapshot : hub_complete_snapshots(models_dir(), repo)) {
      if (fs::is_regular_file(snapshot / "model.bin")) return snapshot;
      if (fs::is_regular_file(snapshot / CT2_SUBFOLDER / "model.bin")) return snapshot / CT2_SUBFOLDER;
    }
  } catch (const std::exception& e) {
    logger()->debug("Cannot look up the Whisper model {}: {}", whisper_model, e.what());
  }
  return std::nullopt;
}

// Asks the hub cache first and the mirror second, the reverse of the Whisper lookup. A snapshot
// whose files are all empty is passed over.
std::optional<fs::path> ModelDownloader::get_gigaam_model_path(const std::string& variant) const {
  const std::string repo = get_gigaam_repo(variant);
  try {
    for (const fs::path& snapshot : hub_complete_snapshots(models_dir(), repo)) {
      if (folder_size(snapshot) > 0) return snapshot;
    }
    if (auto mirror = get_mirror_model_path(repo)) {
      bool any = false;
      for (const auto& entry : fs::directory_iterator(*mirror)) {
        if (entry.path().extension() != ".onnx") continue;
        // One empty .onnx file rejects the whole mirror folder, since the model is spread over
        // several such files and would be unusable without it.
        if (!entry.is_regular_file() || entry.file_size() == 0) return std::nullopt;
        any = true;
      }
      if (any) return mirror;
    }
  } catch (const std::exception& e) {
    logger()->debug("Cannot look up the GigaAM model {}: {}", variant, e.what());
  }
  return std::nullopt;
}

// Fetches one file into a cache of its own, "hub" below the models folder unless the caller names
// another. If the hub cannot be reached, a copy from an earlier snapshot there may be returned.
// Errors are logged and become nullopt.
std::optional<fs::path> ModelDownloader::hub_file_download(const std::string& repo_id, const std::string& filename,
                                                           const fs::path& cache_dir) {
  try {
    const fs::path cache = cache_dir.empty() ? models_dir() / "hub" : cache_dir;
    HubOptions options;
    options.base_url = hub_base_url();
    options.timeout_sec = settings_.hub_file_timeout_sec;
    options.user_agent = MODEL_MIRROR_USER_AGENT;
    options.stop = &stop_;
    HubClient client(options);
    return client.file_download(repo_id, filename, cache);
  } catch (const std::exception& e) {
    logger()->error("Hub download of {} from {} failed: {}", filename, repo_id, e.what());
    return std::nullopt;
  }
}

DownloaderSettings downloader_settings_from_environment() {
  DownloaderSettings settings;
  // A variable that is set but empty leaves the default hub address in place.
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && *endpoint) settings.hub_base_url = endpoint;
  return settings;
}

}  // namespace delvanook
