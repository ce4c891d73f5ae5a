#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/values/recognition_values.h"

// The one record of user settings, persisted as "config.json" in the application data
// directory, with a schema version and step-wise upgrades of older files.

namespace delvanook {

// Schema version written by this program.
inline constexpr int CONFIG_VERSION = 13;
inline constexpr const char* CONFIG_FILE_NAME = "config.json";

// Platform tags of device tokens: "win" on Windows, "mac" on every other system.
inline constexpr std::string_view TOKEN_PLATFORM_WIN = "win";
inline constexpr std::string_view TOKEN_PLATFORM_MAC = "mac";
// Token kinds: a microphone index, or an output-device identifier for loopback capture.
inline constexpr std::string_view TOKEN_KIND_PORTAUDIO_INDEX = "portaudio_index";
inline constexpr std::string_view TOKEN_KIND_SOUNDCARD_GUID = "soundcard_guid";

// The platform tag of the system this build runs on.
std::string_view current_token_platform();

// A string-to-string map that keeps its insertion order (as written to the file).
using StringMap = nlohmann::ordered_map<std::string, std::string>;

// A device token: null (the default device) or the JSON object {"value", "platform",
// "kind"}. Objects read from a file are kept as they were, so that the accessors below
// decide what they mean.
using DeviceToken = nlohmann::ordered_json;

// Default endpoints.
inline constexpr const char* DEFAULT_CRASH_REPORTS_ENDPOINT = "https://crash.delvanook.app/v1/events";
inline constexpr const char* DEFAULT_MIRROR_BASE_URL = "https://mirror.delvanook.app/public/models";
inline constexpr const char* DEFAULT_UPDATE_MANIFEST_URL_TEMPLATE =
    "https://updates.delvanook.app/releases/manifest-{channel}-{variant}.json";

// Fresh copies of the default model maps.
StringMap default_whisper_repo_map();
StringMap default_gigaam_repo_map();
StringMap default_mirror_map();

// Value sets of the string settings (the record stores any text; these are the offered ones).
inline constexpr std::string_view LANGUAGE_MODES[] = {"auto", "ru", "en", "ru+en", "ru-en"};
inline constexpr std::string_view DEVICES[] = {"cuda", "cpu"};
inline constexpr std::string_view COMPUTE_TYPES[] = {"float16", "int8", "int8_float16", "float32"};
inline constexpr std::string_view HOTKEY_MODES[] = {"shift+shift", "win+shift", "win+ctrl",
                                                    "ctrl+shift+space", "ctrl+space"};
inline constexpr std::string_view ASR_BACKENDS[] = {"whisper", "gigaam", "hybrid", "cascade", "auto"};
inline constexpr std::string_view UI_LANGUAGES[] = {"auto", "ru", "en"};
inline constexpr std::string_view UPDATE_CHANNELS[] = {"stable", "beta"};
inline constexpr std::string_view FILE_OUTPUT_TARGETS[] = {"file", "clipboard", "both"};
inline constexpr std::string_view FILE_EXPORT_FORMATS[] = {"md", "txt", "srt", "vtt", "json"};
inline constexpr std::string_view FILE_CLIPBOARD_FORMATS[] = {"plain", "with_speakers",
                                                              "with_timestamps"};
inline constexpr std::string_view DIARIZATION_FILTER_MODES[] = {"off", "auto", "monologue"};
inline constexpr std::string_view DIARIZATION_BACKENDS[] = {"stage_n", "stage_o", "stage_o_onnx"};
// GigaAM variants; an empty gigaam_model also loads (it means "v3-e2e-rnnt").
inline constexpr std::string_view GIGAAM_MODELS[] = {"v3-e2e-rnnt", "v3-e2e-ctc", "v3-rnnt",
                                                     "v3-ctc",      "v2-rnnt",    "v2-ctc"};

// The settings record. A plain value type: copying it is how a thread takes a snapshot.
// Not thread-safe by itself; the record shared between threads lives in a ConfigStore.
// Fields are declared in the order in which they are written to the file.
struct ConfigDamage;

struct Config {
  // Schema version of the file.
  int version = CONFIG_VERSION;
  // Recognition language policy (LANGUAGE_MODES).
  std::string language_mode = "auto";
  // Whisper model name.
  std::string model = "large-v3-turbo";
  // Inference device of recognition (DEVICES).
  std::string device = "cuda";
  // Whisper numeric precision (COMPUTE_TYPES).
  std::string compute_type = "int8_float16";
  // Start with the user session.
  bool autostart = false;
  // Show tray notifications.
  bool notifications = true;
  // Inserters restore the previous clipboard after pasting.
  bool restore_clipboard = true;
  // Dictations shorter than this are discarded, in ms.
  int min_duration_ms = 300;
  // Recorder maximum length, in seconds.
  int max_duration_sec = 120;
  // Push-to-talk combination (HOTKEY_MODES).
  std::string hotkey = "shift+shift";
  // Pre-process audio before the final recognition.
  bool audio_preprocessing = true;
  // Ceiling of automatic gain, in dB.
  double auto_gain_max_db = 30.0;
  // Chosen microphone; null means the system default.
  DeviceToken audio_input_token = nullptr;
  // Meetings also record the system's audio output.
  bool capture_system_audio = false;
  // Output device for loopback capture; null means the default.
  DeviceToken system_audio_device_token = nullptr;
  // Loopback echo gate on the microphone track in meetings.
  bool aec_gate_enabled = false;
  // Echo gate threshold, in dB.
  double aec_gate_threshold_db = -40.0;
  // Echo gate hang-over, in ms.
  double aec_gate_hangover_ms = 150.0;
  // Run the hallucination filter at finalisation.
  bool hallucination_filter_enabled = true;
  // Which recogniser to build (ASR_BACKENDS).
  std::string asr_backend = "auto";
  // GigaAM variant.
  std::string gigaam_model = "v3-e2e-rnnt";
  // Run the progressive live-preview loop during dictation.
  bool progressive_gigaam_enabled = true;
  // Period of the live-preview loop, in seconds.
  double progressive_gigaam_interval_sec = 2.0;
  // Allow re-recognition of the whole take at finalisation.
  bool finalize_retranscribe = true;
  // Apply IT-term replacement.
  bool term_replacements_enabled = true;
  // Load the code-switch model after the main model.
  bool codeswitch_cascade_enabled = false;
  // Name of the code-switch model.
  std::string codeswitch_cascade_model = "large-v3-turbo-russian-codeswitch";
  // Stored and read back; no behaviour depends on it.
  bool gigaam_router_enabled = false;
  // Log-probability threshold of the cascade router.
  double gigaam_router_threshold = -0.2;
  // Apply the Russian text normaliser.
  bool text_normalization_enabled = true;
  // Hands-free activation by wake word.
  bool wakeword_enabled = false;
  // Wake-word detection score threshold, 0..1.
  double wakeword_threshold = 0.5;
  // Pause after a wake-word detection, in seconds.
  double wakeword_cooldown_sec = 1.5;
  // Directory of the wake-word models.
  std::string wakeword_models_dir = "wakeword_data/models";
  // Linear gain applied to audio before wake-word scoring.
  double wakeword_gain = 15.0;
  // Frames above the threshold needed to fire.
  int wakeword_consecutive_chunks = 2;
  // Crash-report upload consent; absent means never asked.
  std::optional<bool> crash_reports_enabled;
  // Where crash reports are sent.
  std::string crash_reports_endpoint = DEFAULT_CRASH_REPORTS_ENDPOINT;
  // Stored and read back; no behaviour depends on it.
  bool crash_reports_include_log_tail = true;
  // Anonymous installation identifier, filled at first start.
  std::string install_id;
  // First-run hardware defaults applied.
  bool first_run_done = false;
  // Stored and read back; no behaviour depends on it.
  bool mac_quick_action_installed = false;
  // Explorer context menu installed once.
  bool win_explorer_menu_installed = false;
  // Interface language (UI_LANGUAGES).
  std::string ui_language = "auto";
  // Manifest location; "{channel}" and "{variant}" are filled by the update checker.
  std::string update_manifest_url_template = DEFAULT_UPDATE_MANIFEST_URL_TEMPLATE;
  // Update channel (UPDATE_CHANNELS).
  std::string update_channel = "stable";
  // Periodic update check.
  bool auto_check_enabled = true;
  // Download an available update without asking.
  bool auto_download_enabled = false;
  // Time of the last successful update check, whole seconds since the Unix epoch.
  std::int64_t last_check_ts = 0;
  // Last version offered by the update server.
  std::string last_seen_version;
  // macOS permission walk-through shown.
  bool mac_onboarding_done = false;
  // Save every dictation's raw audio.
  bool debug_save_audio = false;
  // Whisper model name to model repository.
  StringMap whisper_repo_map = default_whisper_repo_map();
  // GigaAM variant to model repository.
  StringMap gigaam_repo_map = default_gigaam_repo_map();
  // Model repository to mirror folder.
  StringMap mirror_map = default_mirror_map();
  // Base location of the model mirror.
  std::string mirror_base_url = DEFAULT_MIRROR_BASE_URL;
  // Where file transcripts go (FILE_OUTPUT_TARGETS).
  std::string file_output_target = "file";
  // Output directory; "<source>" is the source file's directory; variables are expanded.
  std::string file_output_dir = "<source>";
  // Transcript file format (FILE_EXPORT_FORMATS).
  std::string file_export_format = "md";
  // Clipboard rendering of a file transcript (FILE_CLIPBOARD_FORMATS).
  std::string file_clipboard_format = "with_speakers";
  // Open the written transcript.
  bool file_open_after_done = false;
  // Notify when a file is done.
  bool file_notify_on_done = true;
  // Speaker diarization in dictation and files.
  bool diarization_enabled = false;
  // Inference device of diarization (DEVICES).
  std::string diarization_device = "cuda";
  // Speaker limit of streaming diarization.
  int max_speakers = 12;
  // Diarization step, in seconds.
  double diarization_step_sec = 0.5;
  // Diarization latency, in seconds.
  double diarization_latency_sec = 1.0;
  // Filtering of diarized dictation text (DIARIZATION_FILTER_MODES).
  std::string diarization_filter_mode = "off";
  // Whole-recording diarizer for meetings and files (DIARIZATION_BACKENDS).
  std::string diarization_backend = "stage_n";
  // Checkpoint directory of the heavy batch diarizer; absent when unset.
  std::optional<std::string> stage_o_ckpt_dir;

  // The recognition settings as typed values; the file keeps the texts above.
  // An unknown language mode reads as auto_detect.
  LanguageMode language_mode_value() const;
  // Only "cuda" starts on the GPU: an unknown device reads as cpu.
  Device device_value() const;
  // An unknown compute type reads as int8_float16, the default (it only applies on the GPU;
  // the CPU always loads int8).
  ComputeType compute_type_value() const;
  // Absent for an unknown backend text: the model loader then builds Whisper, and the
  // first-launch download fetches nothing for it.
  std::optional<AsrBackend> asr_backend_value() const;

  // The microphone index of audio_input_token: present only for a token of `platform`
  // with kind "portaudio_index" and a value that is an integer or decimal digits with an
  // optional leading minus. Anything else is absent (the default microphone).
  std::optional<int> audio_device(std::string_view platform = current_token_platform()) const;
  // Absent stores null; an index stores a token tagged with `platform`.
  void set_audio_device(std::optional<int> index,
                        std::string_view platform = current_token_platform());
  // The output-device identifier of system_audio_device_token; a token of another platform
  // (with a warning), a missing, non-string or empty value read as absent.
  std::optional<std::string> system_audio_device(
      std::string_view platform = current_token_platform()) const;
  // Absent or empty stores null; otherwise a token tagged with `platform`.
  void set_system_audio_device(const std::optional<std::string>& id,
                               std::string_view platform = current_token_platform());
  // Same as audio_device() and system_audio_device() for the current platform.
  std::optional<int> get_audio_input_index() const { return audio_device(); }
  std::optional<std::string> get_system_audio_device_id() const { return system_audio_device(); }

  // Every field in declaration order, as written to the file.
  nlohmann::ordered_json to_json() const;
  // The file's text: to_json() with two-space indentation and raw UTF-8.
  std::string to_file_text() const;
  // Builds a record from an already migrated object: unknown members are ignored, missing
  // ones and ones of the wrong JSON type take the default (the latter with a warning).
  static Config from_json(const nlohmann::ordered_json& object);

  // Reads the file (get_config_path() when no path is given), migrates it and applies the
  // environment overrides. A missing file is created with the defaults. A file that cannot
  // be read or parsed gives the defaults and is kept: it is moved aside as
  // "config.json.bad-<timestamp>" (never over an earlier one), and `damage`, when given,
  // says so. Never throws.
  static Config load(const std::optional<std::filesystem::path>& path = std::nullopt,
                     ConfigDamage* damage = nullptr);
  // Writes the whole record atomically ("config.json.tmp", then a rename). Saves of every
  // record in the process are serialised. False when the file cannot be written; never throws.
  bool save(const std::optional<std::filesystem::path>& path = std::nullopt) const;

  bool operator==(const Config&) const = default;
};

// A configuration file that existed but could not be used.
struct ConfigDamage {
  // The file as it was found.
  std::filesystem::path path;
  // Where it was moved; absent when it could not be moved (it then stays where it was).
  std::optional<std::filesystem::path> kept_as;
  // Why it could not be used.
  std::string reason;
};

// Moves a damaged `file` aside as "{name}.bad-YYYYMMDD-HHMMSS" (with "-2", "-3", ... when
// that name is taken) and returns the new path. Never replaces an existing file.
// Throws std::filesystem::filesystem_error when the file cannot be moved.
std::filesystem::path move_damaged_file_aside(const std::filesystem::path& file);

// Names of the record's fields in declaration order.
const std::vector<std::string_view>& config_field_names();

// The values a text field may hold, or empty for a field without a fixed set.
std::vector<std::string_view> allowed_values(std::string_view field);
// True when `value` may be stored in `field` (always true for a field without a fixed set).
bool is_allowed_value(std::string_view field, std::string_view value);
// Puts the default back into every field whose text is outside its set, with a warning each;
// returns the names of the fields it replaced. Load() runs it on every file it reads.
std::vector<std::string> replace_values_outside_sets(Config& config);

// Upgrades a raw file object in place, step by step from its version to CONFIG_VERSION,
// and drops every member that is not a field. A version above CONFIG_VERSION runs no step.
void migrate_config(nlohmann::ordered_json& object);

// Runs the one step that upgrades from `from_version`; false when no step is registered
// for it (the step changes nothing, or the version is out of range).
bool run_migration_step(int from_version, nlohmann::ordered_json& object);

// The "version" member read as an integer; missing, null, 0 or unreadable count as 0.
int config_file_version(const nlohmann::ordered_json& object);

// Replaces device and diarization_device from "DELVANOOK_DEVICE" and
// "DELVANOOK_DIARIZATION_DEVICE" when they hold "cuda" or "cpu" (trimmed, any case).
void apply_env_overrides(Config& config);

// The application data directory of the paths port; before the port is bound,
// "%APPDATA%\DelvaNook" on Windows (the home directory when unset) or "~/.config/delvanook"
// elsewhere, created. Throws std::filesystem::filesystem_error when neither can be had.
std::filesystem::path get_config_dir();
// get_config_dir() / "config.json".
std::filesystem::path get_config_path();

// The record shared by the whole process: every read and write goes through its lock, so
// threads see whole values. Callers change fields in update() and call save() when they
// want the change on disk.
// Thread-safe: every member may be called from any thread.
class ConfigStore {
 public:
  // Holds `initial`; save() writes to `path`, or to get_config_path() when absent.
  explicit ConfigStore(Config initial = {}, std::optional<std::filesystem::path> path = std::nullopt);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Config::load(path) held for sharing. When the file was damaged and could not be moved
  // aside, save() refuses to write over it for the life of the store.
  static std::unique_ptr<ConfigStore> load(std::optional<std::filesystem::path> path = std::nullopt);

  // A copy of the whole record at one moment.
  Config snapshot() const;
  // Runs `fn(const Config&)` under the lock and returns its result; keep `fn` short.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(static_cast<const Config&>(config_));
  }
  // Runs `fn(Config&)` under the lock; keep `fn` short and do not call back into the store.
  template <typename Fn>
  void update(Fn&& fn) {
    std::lock_guard lock(mutex_);
    fn(config_);
  }
  // Writes the record as it is at the moment of the call. Saves are serialised, and a later
  // save always writes a state at least as new as an earlier one. Never throws.
  bool save() const;
  // update(fn), then save().
  template <typename Fn>
  bool update_and_save(Fn&& fn) {
    update(std::forward<Fn>(fn));
    return save();
  }

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The file text of this store's last successful save; empty before one.
  std::string last_saved_text() const;
  // The damaged file found by load(), if any.
  const std::optional<ConfigDamage>& damage() const { return damage_; }

 private:
  mutable std::mutex mutex_;
  Config config_;
  std::optional<std::filesystem::path> path_;
  std::optional<ConfigDamage> damage_;
  mutable std::mutex saved_mutex_;
  mutable std::string last_saved_text_;
};

}  // namespace delvanook
