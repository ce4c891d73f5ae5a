/*
 * Loads, migrates, checks and saves the application's settings as one JSON object. A load parses
 * the file with a depth limit, runs the migration steps from the file's version up to
 * CONFIG_VERSION, reads the members through the FIELDS table, replaces values outside their
 * allowed sets and applies the environment overrides last. A damaged regular file is moved aside
 * where possible, and the defaults take its place. FIELDS drives reading, writing and the dropping
 * of unknown keys, so these stay in step. Config::save and ConfigStore::save share one
 * process-wide lock, while ConfigStore guards its settings in memory with another.
 */
#include "core/config/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/std.h>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "ports/registry.h"

namespace delvanook {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("config"); }

// Joins several lambdas into one visitor by inheriting their call operators. std::visit needs a
// match for each alternative of Member, so a type added there without a lambda in read_field and
// write_field stops the build.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Member = std::variant<int Config::*, std::int64_t Config::*, bool Config::*, double Config::*,
                            std::string Config::*, std::optional<bool> Config::*,
                            std::optional<std::string> Config::*, DeviceToken Config::*,
                            StringMap Config::*>;

// Ties a JSON key to the Config member that holds it. A setting without an entry in FIELDS is
// neither read nor written, and migrate_config drops its key.
struct Field {
  std::string_view name;
  Member member;
};

// Declaration order is file order.
const std::array FIELDS{
    Field{"version", &Config::version},
    Field{"language_mode", &Config::language_mode},
    Field{"model", &Config::model},
    Field{"device", &Config::device},
    Field{"compute_type", &Config::compute_type},
    Field{"autostart", &Config::autostart},
    Field{"notifications", &Config::notifications},
    Field{"restore_clipboard", &Config::restore_clipboard},
    Field{"min_duration_ms", &Config::min_duration_ms},
    Field{"max_duration_sec", &Config::max_duration_sec},
    Field{"hotkey", &Config::hotkey},
    Field{"audio_preprocessing", &Config::audio_preprocessing},
    Field{"auto_gain_max_db", &Config::auto_gain_max_db},
    Field{"audio_input_token", &Config::audio_input_token},
    Field{"capture_system_audio", &Config::capture_system_audio},
    Field{"system_audio_device_token", &Config::system_audio_device_token},
    Field{"aec_gate_enabled", &Config::aec_gate_enabled},
    Field{"aec_gate_threshold_db", &Config::aec_gate_threshold_db},
    Field{"aec_gate_hangover_ms", &Config::aec_gate_hangover_ms},
    Field{"hallucination_filter_enabled", &Config::hallucination_filter_enabled},
    Field{"asr_backend", &Config::asr_backend},
    Field{"gigaam_model", &Config::gigaam_model},
    Field{"progressive_gigaam_enabled", &Config::progressive_gigaam_enabled},
    Field{"progressive_gigaam_interval_sec", &Config::progressive_gigaam_interval_sec},
    Field{"finalize_retranscribe", &Config::finalize_retranscribe},
    Field{"term_replacements_enabled", &Config::term_replacements_enabled},
    Field{"codeswitch_cascade_enabled", &Config::codeswitch_cascade_enabled},
    Field{"codeswitch_cascade_model", &Config::codeswitch_cascade_model},
    Field{"gigaam_router_enabled", &Config::gigaam_router_enabled},
    Field{"gigaam_router_threshold", &Config::gigaam_router_threshold},
    Field{"text_normalization_enabled", &Config::text_normalization_enabled},
    Field{"wakeword_enabled", &Config::wakeword_enabled},
    Field{"wakeword_threshold", &Config::wakeword_threshold},
    Field{"wakeword_cooldown_sec", &Config::wakeword_cooldown_sec},
    Field{"wakeword_models_dir", &Config::wakeword_models_dir},
    Field{"wakeword_gain", &Config::wakeword_gain},
    Field{"wakeword_consecutive_chunks", &Config::wakeword_consecutive_chunks},
    Field{"crash_reports_enabled", &Config::crash_reports_enabled},
    Field{"crash_reports_endpoint", &Config::crash_reports_endpoint},
    Field{"crash_reports_include_log_tail", &Config::crash_reports_include_log_tail},
    Field{"install_id", &Config::install_id},
    Field{"first_run_done", &Config::first_run_done},
    Field{"mac_quick_action_installed", &Config::mac_quick_action_installed},
    Field{"win_explorer_menu_installed", &Config::win_explorer_menu_installed},
    Field{"ui_language", &Config::ui_language},
    Field{"update_manifest_url_template", &Config::update_manifest_url_template},
    Field{"update_channel", &Config::update_channel},
    Field{"auto_check_enabled", &Config::auto_check_enabled},
    Field{"auto_download_enabled", &Config::auto_download_enabled},
    Field{"last_check_ts", &Config::last_check_ts},
    Field{"last_seen_version", &Config::last_seen_version},
    Field{"mac_onboarding_done", &Config::mac_onboarding_done},
    Field{"debug_save_audio", &Config::debug_save_audio},
    Field{"whisper_repo_map", &Config::whisper_repo_map},
    Field{"gigaam_repo_map", &Config::gigaam_repo_map},
    Field{"mirror_map", &Config::mirror_map},
    Field{"mirror_base_url", &Config::mirror_base_url},
    Field{"file_output_target", &Config::file_output_target},
    Field{"file_output_dir", &Config::file_output_dir},
    Field{"file_export_format", &Config::file_export_format},
    Field{"file_clipboard_format", &Config::file_clipboard_format},
    Field{"file_open_after_done", &Config::file_open_after_done},
    Field{"file_notify_on_done", &Config::file_notify_on_done},
    Field{"diarization_enabled", &Config::diarization_enabled},
    Field{"diarization_device", &Config::diarization_device},
    Field{"max_speakers", &Config::max_speakers},
    Field{"diarization_step_sec", &Config::diarization_step_sec},
    Field{"diarization_latency_sec", &Config::diarization_latency_sec},
    Field{"diarization_filter_mode", &Config::diarization_filter_mode},
    Field{"diarization_backend", &Config::diarization_backend},
    Field{"stage_o_ckpt_dir", &Config::stage_o_ckpt_dir},
};

// Python's repr() of a text, for log lines that quote a value.
std::string py_repr(const std::string& text) {
  // Double quotes are chosen only when the text holds a single quote and no double one: it's
  // becomes "it's". A text with both kinds stays in single quotes and has its single quotes
  // escaped.
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  // The bytes are taken as unsigned so that those of UTF-8 sequences, 0x80 and up, are not
  // mistaken for control characters below 0x20. They pass through unchanged, while 0x1B becomes
  // \x1b.
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) out += std::string("\\") + quote;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  out += quote;
  return out;
}

// Strings and null take Python's spelling; numbers, arrays and objects go through dump_json
// without an indent to keep the log entry compact.
std::string py_repr(const json& value) {
  if (value.is_string()) return py_repr(value.get<std::string>());
  if (value.is_null()) return "None";
  if (value.is_boolean()) return py_bool(value.get<bool>());
  JsonStyle one_line;
  one_line.indent = std::nullopt;
  return dump_json(value, one_line);
}

// Converts without wrapping or rounding: a value that is out of range, has a fraction or is no
// number comes back absent, and the caller decides what that means.
template <typename Int>
std::optional<Int> as_integer(const json& value) {
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // Tested first because the JSON library's is_number_integer() is true for unsigned values too,
  // and one above the signed 64-bit maximum would wrap if read as int64.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi)) return std::nullopt;
    return static_cast<Int>(v);
  }
  if (value.is_number_float()) {
    // A whole number written as a float ("300.0") still means that number.
    const double v = value.get<double>();
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
    // The upper bound is exclusive because the int64 maximum rounds up to 2^63 as a double. A
    // value of exactly 2^63 would pass a plain "greater than" test, and casting it is undefined.
    if (v < static_cast<double>(lo) || v >= static_cast<double>(hi)) return std::nullopt;
    return static_cast<Int>(v);
  }
  return std::nullopt;
}

// "-?[0-9]+" as an int; anything else (including overflow) is absent.
std::optional<int> parse_decimal(std::string_view text) {
  // Skips one leading minus. For "-" and for the empty text the size equals digits_from, so both
  // are refused for having no digits.
  std::size_t digits_from = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits_from) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int value = 0;
  // The characters are known to be digits by now, so what can still fail is the range:
  // "99999999999" sets ec and yields an absent value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void warn_type(std::string_view key, const json& value, std::string_view expected) {
  logger()->warn("config: key '{}' holds {} where {} belongs, using the default", key,
                 value.type_name(), expected);
}

// Reads one member into its field; a value of the wrong JSON type leaves the default.
void read_field(Config& config, const Field& field, const json& value) {
  // The type of the stored member pointer selects the lambda. Each one assigns only after its type
  // check, so a refused value leaves what the Config already held, which is the default when
  // from_json calls.
  std::visit(
      Overloaded{
          [&](int Config::*m) {
            if (auto v = as_integer<int>(value)) config.*m = *v;
            else warn_type(field.name, value, "an integer");
          },
          [&](std::int64_t Config::*m) {
            if (auto v = as_integer<std::int64_t>(value)) config.*m = *v;
            else warn_type(field.name, value, "an integer");
          },
          [&](bool Config::*m) {
            if (value.is_boolean()) config.*m = value.get<bool>();
            else warn_type(field.name, value, "a boolean");
          },
          [&](double Config::*m) {
            // Integers count as numbers here, so a hand-written -40 is read as -40.0.
            if (value.is_number()) config.*m = value.get<double>();
            else warn_type(field.name, value, "a number");
          },
          [&](std::string Config::*m) {
            if (value.is_string()) config.*m = value.get<std::string>();
            else warn_type(field.name, value, "a string");
          },
          [&](std::optional<bool> Config::*m) {
            // Null is a proper value for the optional members: it means "not set" and brings no
            // warning.
            if (value.is_null()) config.*m = std::nullopt;
            else if (value.is_boolean()) config.*m = value.get<bool>();
            else warn_type(field.name, value, "a boolean or null");
          },
          [&](std::optional<std::string> Config::*m) {
            if (value.is_null()) config.*m = std::nullopt;
            else if (value.is_string()) config.*m = value.get<std::string>();
            else warn_type(field.name, value, "a string or null");
          },
          [&](DeviceToken Config::*m) {
            // Only the outer shape is checked. What the token holds is judged on each use by
            // audio_device() and system_audio_device().
            if (value.is_null() || value.is_object()) config.*m = value;
            else warn_type(field.name, value, "a device token or null");
          },
          [&](StringMap Config::*m) {
            if (!value.is_object()) {
              warn_type(field.name, value, "an object");
              return;
            }
            // The map from the file replaces the default map as a whole, so default entries it
            // lacks are not added back. A bad entry costs only itself, not the rest of the map.
            StringMap map;
            for (const auto& [key, item] : value.items()) {
              if (item.is_string()) {
                map[key] = item.get<std::string>();
              } else {
                logger()->warn("config: {}[{}] holds {} where a string belongs, entry dropped",
                               field.name, py_repr(key), item.type_name());
              }
            }
            config.*m = std::move(map);
          },
      },
      field.member);
}

// Counterpart of read_field. An absent optional is written as null rather than left out, so the
// key stays visible in the file and reads back as absent.
json write_field(const Config& config, const Field& field) {
  return std::visit(
      Overloaded{
          [&](int Config::*m) { return json(config.*m); },
          [&](std::int64_t Config::*m) { return json(config.*m); },
          [&](bool Config::*m) { return json(config.*m); },
          [&](double Config::*m) { return json(config.*m); },
          [&](std::string Config::*m) { return json(config.*m); },
          [&](std::optional<bool> Config::*m) {
            return (config.*m).has_value() ? json(*(config.*m)) : json(nullptr);
          },
          [&](std::optional<std::string> Config::*m) {
            return (config.*m).has_value() ? json(*(config.*m)) : json(nullptr);
          },
          [&](DeviceToken Config::*m) { return json(config.*m); },
          [&](StringMap Config::*m) {
            json object = json::object();
            for (const auto& [key, item] : config.*m) object[key] = item;
            return object;
          },
      },
      field.member);
}

// A token records a device together with the platform and the kind of identifier it uses, so that
// a settings file carried to another system is not taken to name a device there.
json make_token(std::string value, std::string_view platform, std::string_view kind) {
  json token = json::object();
  token["value"] = std::move(value);
  token["platform"] = std::string(platform);
  token["kind"] = std::string(kind);
  return token;
}

json map_json(const StringMap& map) {
  json object = json::object();
  for (const auto& [key, item] : map) object[key] = item;
  return object;
}

// A key that is present wins whatever it holds, null included. Steps built on this helper can
// therefore meet a file that already has the newer keys without undoing a stored choice.
void add_missing(json& object, const char* key, json value) {
  if (!object.contains(key)) object[key] = std::move(value);
}

// Erasing a key that is not there does nothing, so callers need not test for it first.
void remove_member(json& object, const char* key) { object.erase(key); }

// Migration steps, keyed by the version they upgrade from.
void migrate_0_to_1(json& o) {
  // A rename: the old value takes the place of any language_mode already in the object. Its
  // validity is checked later, by replace_values_outside_sets.
  if (o.contains("lang")) {
    o["language_mode"] = o["lang"];
    remove_member(o, "lang");
  }
}

// Literals in a migration step are fixed apart from the defaults in Config: changing a default
// there does not change what an old file receives here.
void migrate_2_to_3(json& o) {
  add_missing(o, "crash_reports_enabled", nullptr);
  add_missing(o, "crash_reports_endpoint", DEFAULT_CRASH_REPORTS_ENDPOINT);
  add_missing(o, "crash_reports_include_log_tail", true);
  add_missing(o, "install_id", "");
}

void migrate_3_to_4(json& o) {
  add_missing(o, "update_manifest_url_template", DEFAULT_UPDATE_MANIFEST_URL_TEMPLATE);
  add_missing(o, "update_channel", "stable");
  add_missing(o, "auto_check_enabled", true);
  add_missing(o, "auto_download_enabled", false);
  add_missing(o, "last_check_ts", 0);
  add_missing(o, "last_seen_version", "");
}

void migrate_4_to_5(json& o) {
  // Maps the retired backend to a current name. Without this the value check after loading would
  // treat it as an unknown value and log a warning.
  if (o.contains("asr_backend") && o["asr_backend"] == "vosk") o["asr_backend"] = "auto";
  if (o.contains("model")) {
    // This reference points at the member inside the object, so the assignment below changes what
    // it refers to; the break ends the loop before another comparison. "small" becomes
    // "large-v3-turbo", while a name not listed stays as it is.
    const json& model = o["model"];
    for (const char* retired : {"large-v3", "base", "tiny", "small", "medium"}) {
      if (model == retired) {
        o["model"] = "large-v3-turbo";
        break;
      }
    }
  }
  // None of these keys is in FIELDS, so migrate_config would drop them in the end as well.
  // Removing them here gives the same result when the step runs alone through run_migration_step.
  for (const char* retired :
       {"custom_vocabulary", "model_custom_path", "llm_correction_enabled", "t5_model",
        "t5_lora_adapter_path", "chain_of_correction_enabled", "adaptive_model_fallback",
        "hybrid_mode_enabled", "hybrid_small_enabled", "hybrid_medium_enabled", "vosk_model_size",
        "vosk_fallback_to_whisper"}) {
    remove_member(o, retired);
  }
}

void migrate_6_to_7(json& o) {
  // A map that the file already has is kept whole; default entries are not merged into it.
  add_missing(o, "whisper_repo_map", map_json(default_whisper_repo_map()));
  add_missing(o, "gigaam_repo_map", map_json(default_gigaam_repo_map()));
  add_missing(o, "mirror_map", map_json(default_mirror_map()));
  add_missing(o, "mirror_base_url", DEFAULT_MIRROR_BASE_URL);
}

void migrate_7_to_8(json& o) {
  add_missing(o, "capture_system_audio", false);
  // A key of the older layout, absent from FIELDS. migrate_10_to_11 turns it into
  // system_audio_device_token and removes it, so the two steps depend on each other's order.
  add_missing(o, "system_audio_device", nullptr);
}

void migrate_8_to_9(json& o) {
  add_missing(o, "file_output_target", "file");
  add_missing(o, "file_output_dir", "<source>");
  add_missing(o, "file_export_format", "md");
  add_missing(o, "file_clipboard_format", "with_speakers");
  add_missing(o, "file_open_after_done", false);
  add_missing(o, "file_notify_on_done", true);
}

void migrate_9_to_10(json& o) {
  add_missing(o, "aec_gate_enabled", false);
  add_missing(o, "aec_gate_threshold_db", -40.0);
  add_missing(o, "aec_gate_hangover_ms", 150.0);
}

// Files older than version 11 were written only on Windows, hence the "win" tags.
void migrate_10_to_11(json& o) {
  // A token already present is left alone; an old audio_device beside it then goes when
  // migrate_config filters the keys.
  if (!o.contains("audio_input_token")) {
    // The token is put together on the side and added last, because ordered_json keeps its members
    // in a vector and inserting a key can move the ones that references point to.
    json token = nullptr;
    if (o.contains("audio_device")) {
      const json& old = o["audio_device"];
      // True for signed and unsigned integers alike; each is read in its own width so that no
      // value wraps. Index 3 becomes the text "3", the form set_audio_device writes. Any other
      // type leaves the token null.
      if (old.is_number_integer()) {
        const std::string text = old.is_number_unsigned() ? std::to_string(old.get<std::uint64_t>())
                                                          : std::to_string(old.get<std::int64_t>());
        token = make_token(text, TOKEN_PLATFORM_WIN, TOKEN_KIND_PORTAUDIO_INDEX);
      }
      remove_member(o, "audio_device");
    }
    o["audio_input_token"] = std::move(token);
  }
  if (!o.contains("system_audio_device_token")) {
    json token = nullptr;
    if (o.contains("system_audio_device")) {
      const json& old = o["system_audio_device"];
      // Null or an empty text meant that no device was chosen, which the new layout expresses as a
      // null token.
      if (old.is_string() && !old.get_ref<const std::string&>().empty()) {
        token = make_token(old.get<std::string>(), TOKEN_PLATFORM_WIN, TOKEN_KIND_SOUNDCARD_GUID);
      }
      remove_member(o, "system_audio_device");
    }
    o["system_audio_device_token"] = std::move(token);
  }
}

void migrate_11_to_12(json& o) { add_missing(o, "mac_onboarding_done", false); }

void migrate_12_to_13(json& o) {
  // Only a true boolean is switched off. This happens once: a file saved afterwards carries a
  // later version, so a user who turns the option on again keeps it.
  if (o.contains("file_open_after_done") && o["file_open_after_done"] == true) {
    o["file_open_after_done"] = false;
  }
}

using Step = void (*)(json&);
// Index = the version a step upgrades from; null means the step changes nothing.
const std::array<Step, CONFIG_VERSION> MIGRATIONS{
    migrate_0_to_1, nullptr,        migrate_2_to_3,  migrate_3_to_4,   migrate_4_to_5,
    nullptr,        migrate_6_to_7, migrate_7_to_8,  migrate_8_to_9,   migrate_9_to_10,
    migrate_10_to_11, migrate_11_to_12, migrate_12_to_13,
};

// A settings file nests two levels; a far deeper text is damage, and refusing it early keeps
// the parser from building (and then freeing) millions of nested values.
constexpr int MAX_JSON_DEPTH = 64;

// Derives from runtime_error so that the handler in Config::load turns it into the reason text of
// a damaged file.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("JSON nested too deeply") {}
};

// Parses without exceptions for syntax errors (a discarded value instead); throws TooDeep.
json parse_limited(const std::string& text) {
  // The parser calls this for its events with the current depth. Throwing leaves the parse at
  // once, whereas returning false would only discard that value and read on.
  const json::parser_callback_t guard = [](int depth, json::parse_event_t, json&) {
    if (depth > MAX_JSON_DEPTH) throw TooDeep();
    return true;
  };
  // The last argument turns the parser's own exceptions off, which is why callers must test
  // is_discarded().
  return json::parse(text, guard, false);
}

// Every save in the process goes through this lock: saves share the one ".tmp" name.
std::mutex& save_mutex() {
  // A local static is created on first use, and the language guarantees that this happens once
  // even when threads race for it.
  static std::mutex mutex;
  return mutex;
}

// Turns each failure into a log line and false, so callers carry on with the settings in memory.
// Looking up the standard path can throw too, and therefore sits inside the try.
bool write_config(const Config& config, const std::optional<fs::path>& path) {
  try {
    const fs::path target = path ? *path : get_config_path();
    atomic_write_file(target, config.to_file_text());
    return true;
  } catch (const std::exception& e) {
    logger()->error("config: cannot save: {}", e.what());
  } catch (...) {
    logger()->error("config: cannot save: unknown error");
  }
  return false;
}

}  // namespace

// Settled when the program is built: every target other than Windows uses the Mac tag.
std::string_view current_token_platform() {
#if defined(_WIN32)
  return TOKEN_PLATFORM_WIN;
#else
  return TOKEN_PLATFORM_MAC;
#endif
}

// Maps a model name to the repository it is fetched from; two names may share one repository, as
// "turbo" and "large-v3-turbo" do.
StringMap default_whisper_repo_map() {
  StringMap map;
  map["large-v3-turbo"] = "mobiuslabsgmbh/faster-whisper-large-v3-turbo";
  map["turbo"] = "mobiuslabsgmbh/faster-whisper-large-v3-turbo";
  map["large-v3-turbo-russian"] = "marbelott/whisper-large-v3-turbo-russian";
  return map;
}

StringMap default_gigaam_repo_map() {
  StringMap map;
  for (const char* key : {"v2-ctc", "v2-rnnt"}) map[key] = "istupakov/gigaam-v2-onnx";
  for (const char* key : {"v3-ctc", "v3-rnnt", "v3-e2e-ctc", "v3-e2e-rnnt"}) {
    map[key] = "istupakov/gigaam-v3-onnx";
  }
  return map;
}

// The keys are repository names, among them each value of the two maps above. A repository renamed
// there has to be renamed here too, or its mirror entry no longer matches.
StringMap default_mirror_map() {
  StringMap map;
  map["mobiuslabsgmbh/faster-whisper-large-v3-turbo"] = "faster-whisper-large-v3-turbo";
  map["marbelott/whisper-large-v3-turbo-russian"] = "whisper-large-v3-turbo-russian";
  map["istupakov/gigaam-v2-onnx"] = "gigaam-v2-onnx";
  map["istupakov/gigaam-v3-onnx"] = "gigaam-v3-onnx";
  map["pyannote/segmentation-3.0"] = "pyannote-segmentation-3.0";
  map["pyannote/wespeaker-voxceleb-resnet34-LM"] = "pyannote-wespeaker-voxceleb-resnet34-LM";
  return map;
}

// Built once, in file order. The views point at string literals in FIELDS, so they stay valid for
// the whole run.
const std::vector<std::string_view>& config_field_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& field : FIELDS) out.push_back(field.name);
    return out;
  }();
  return names;
}

LanguageMode Config::language_mode_value() const { return language_mode_or_auto(language_mode); }

// A name that does not parse selects the CPU instead of raising an error.
Device Config::device_value() const { return parse_device(device).value_or(Device::cpu); }

ComputeType Config::compute_type_value() const {
  return parse_compute_type(compute_type).value_or(ComputeType::int8_float16);
}

// Unlike the getters above, this one has no fallback: an unknown name is passed on as absent and
// the caller chooses.
std::optional<AsrBackend> Config::asr_backend_value() const { return parse_asr_backend(asr_backend); }

// Returns an index only when the token's platform and kind both match; otherwise the result is
// absent. The value may be an integer or decimal text: "3" gives 3, "3a" gives nothing.
std::optional<int> Config::audio_device(std::string_view platform) const {
  const json& token = audio_input_token;
  if (!token.is_object()) return std::nullopt;
  auto p = token.find("platform");
  auto k = token.find("kind");
  auto v = token.find("value");
  if (p == token.end() || *p != std::string(platform)) return std::nullopt;
  if (k == token.end() || *k != TOKEN_KIND_PORTAUDIO_INDEX) return std::nullopt;
  if (v == token.end()) return std::nullopt;
  if (v->is_number_integer()) return as_integer<int>(*v);
  if (v->is_string()) return parse_decimal(v->get_ref<const std::string&>());
  return std::nullopt;
}

// The index is stored as text, which audio_device() parses back; an absent index becomes a null
// token.
void Config::set_audio_device(std::optional<int> index, std::string_view platform) {
  audio_input_token = index ? make_token(std::to_string(*index), platform, TOKEN_KIND_PORTAUDIO_INDEX)
                            : json(nullptr);
}

std::optional<std::string> Config::system_audio_device(std::string_view platform) const {
  // A null token, meaning that no device was chosen, returns here and so never reaches the warning
  // about another platform.
  const json& token = system_audio_device_token;
  if (!token.is_object()) return std::nullopt;
  auto p = token.find("platform");
  if (p == token.end() || *p != std::string(platform)) {
    logger()->warn("Config: device token from other platform ({}) — using default device",
                   p == token.end() ? std::string("None") : py_repr(*p));
    return std::nullopt;
  }
  auto v = token.find("value");
  if (v == token.end() || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

// An empty id counts as no choice, in line with the getter, which also treats an empty value as
// absent.
void Config::set_system_audio_device(const std::optional<std::string>& id, std::string_view platform) {
  system_audio_device_token = id && !id->empty()
                                  ? make_token(*id, platform, TOKEN_KIND_SOUNDCARD_GUID)
                                  : json(nullptr);
}

// ordered_json keeps the order of insertion, so the members of the file always follow FIELDS and
// two saves of equal settings give the same order.
nlohmann::ordered_json Config::to_json() const {
  json object = json::object();
  for (const auto& field : FIELDS) object[std::string(field.name)] = write_field(*this, field);
  return object;
}

std::string Config::to_file_text() const { return dump_json(to_json(), JsonStyle{}); }

// Starts from the defaults, so a key that is missing or of the wrong type leaves its default in
// place. It neither migrates old keys nor checks value sets; Config::load does that around this
// call.
Config Config::from_json(const nlohmann::ordered_json& object) {
  Config config;
  if (!object.is_object()) return config;
  for (const auto& field : FIELDS) {
    auto it = object.find(std::string(field.name));
    if (it != object.end()) read_field(config, field, *it);
  }
  return config;
}

int config_file_version(const nlohmann::ordered_json& object) {
  auto it = object.find("version");
  // A file without a version is taken as the oldest layout, so the migration runs from the first
  // step.
  if (it == object.end() || it->is_null()) return 0;
  const json& v = *it;
  constexpr double INT_HI = static_cast<double>(std::numeric_limits<int>::max());
  constexpr double INT_LO = static_cast<double>(std::numeric_limits<int>::min());
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Too large a number is capped, not wrapped. 4294967296 would wrap to 0 and send a file from a
    // newer layout through all the steps; capped, it runs none.
    return u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (i < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(i);
  }
  if (v.is_number_float() && std::isfinite(v.get<double>())) {
    // A fraction is cut off, so 10.7 counts as version 10. The comparisons come before the cast
    // because casting a double outside the range of int is undefined.
    const double d = std::trunc(v.get<double>());
    if (d >= INT_HI) return std::numeric_limits<int>::max();
    if (d <= INT_LO) return std::numeric_limits<int>::min();
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string_view trimmed = text::trim_ascii(v.get_ref<const std::string&>());
    // parse_decimal accepts a minus but no plus, so one leading plus is taken off first: "+12"
    // gives 12.
    const std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
    if (auto parsed = parse_decimal(digits)) return *parsed;
  }
  logger()->warn("config: unreadable version {}, treating the file as version 0", py_repr(v));
  return 0;
}

// Runs one step without touching the "version" member. False means that nothing ran: the version
// is out of range or its entry in MIGRATIONS is null.
bool run_migration_step(int from_version, nlohmann::ordered_json& object) {
  if (from_version < 0 || from_version >= CONFIG_VERSION) return false;
  const Step step = MIGRATIONS[static_cast<std::size_t>(from_version)];
  if (!step) return false;
  step(object);
  return true;
}

void migrate_config(nlohmann::ordered_json& object) {
  // Anything but an object becomes an empty one, which then passes through the steps as version 0.
  if (!object.is_object()) object = json::object();
  const int from = config_file_version(object);
  // Steps run in ascending order, since later ones build on keys that earlier ones added. A
  // version 10 file begins with migrate_10_to_11; a negative version begins at 0, and one at or
  // above CONFIG_VERSION runs none.
  for (int step = std::max(from, 0); step < CONFIG_VERSION; ++step) run_migration_step(step, object);
  object["version"] = CONFIG_VERSION;
  // Copying only the keys in FIELDS drops retired and unknown ones and restores file order.
  // "version" is itself a field, so it must be set before this loop to survive it.
  json kept = json::object();
  for (const auto& field : FIELDS) {
    auto it = object.find(std::string(field.name));
    if (it != object.end()) kept[std::string(field.name)] = std::move(*it);
  }
  object = std::move(kept);
}

namespace {

// Lists the texts a string setting may hold. The span only refers to the values, so the array
// behind it has to outlive the table. empty_allowed admits the empty text without listing it among
// the values.
struct ValueSet {
  std::string_view field;
  std::string Config::*member;
  std::span<const std::string_view> values;
  bool empty_allowed = false;
};

const std::array VALUE_SETS{
    ValueSet{"language_mode", &Config::language_mode, LANGUAGE_MODES},
    ValueSet{"device", &Config::device, DEVICES},
    ValueSet{"compute_type", &Config::compute_type, COMPUTE_TYPES},
    ValueSet{"hotkey", &Config::hotkey, HOTKEY_MODES},
    ValueSet{"asr_backend", &Config::asr_backend, ASR_BACKENDS},
    ValueSet{"gigaam_model", &Config::gigaam_model, GIGAAM_MODELS, true},
    ValueSet{"ui_language", &Config::ui_language, UI_LANGUAGES},
    ValueSet{"update_channel", &Config::update_channel, UPDATE_CHANNELS},
    ValueSet{"file_output_target", &Config::file_output_target, FILE_OUTPUT_TARGETS},
    ValueSet{"file_export_format", &Config::file_export_format, FILE_EXPORT_FORMATS},
    ValueSet{"file_clipboard_format", &Config::file_clipboard_format, FILE_CLIPBOARD_FORMATS},
    ValueSet{"diarization_device", &Config::diarization_device, DEVICES},
    ValueSet{"diarization_filter_mode", &Config::diarization_filter_mode, DIARIZATION_FILTER_MODES},
    ValueSet{"diarization_backend", &Config::diarization_backend, DIARIZATION_BACKENDS},
};

// Null means that the field has no restricted set, not that it is unknown to the config.
const ValueSet* find_value_set(std::string_view field) {
  for (const auto& set : VALUE_SETS)
    if (set.field == field) return &set;
  return nullptr;
}

bool in_set(const ValueSet& set, std::string_view value) {
  if (value.empty() && set.empty_allowed) return true;
  // The comparison is exact, so a value that differs only in letter case does not match.
  return std::find(set.values.begin(), set.values.end(), value) != set.values.end();
}

}  // namespace

// An empty result means that the field is unrestricted, matching is_allowed_value, which accepts
// any value there. The empty text that empty_allowed permits is not added to the list.
std::vector<std::string_view> allowed_values(std::string_view field) {
  const ValueSet* set = find_value_set(field);
  if (!set) return {};
  return {set->values.begin(), set->values.end()};
}

bool is_allowed_value(std::string_view field, std::string_view value) {
  const ValueSet* set = find_value_set(field);
  return !set || in_set(*set, value);
}

// Puts the default back into each setting whose text is outside its set and returns the names of
// those settings. Other settings are not touched, so one bad value does not cost the user the
// rest.
std::vector<std::string> replace_values_outside_sets(Config& config) {
  static const Config DEFAULTS;
  std::vector<std::string> replaced;
  for (const auto& set : VALUE_SETS) {
    std::string& value = config.*set.member;
    if (in_set(set, value)) continue;
    const std::string& fallback = DEFAULTS.*set.member;
    logger()->warn("config: {} holds {}, which is not one of its values; using the default {}", set.field,
                   py_repr(value), py_repr(fallback));
    value = fallback;
    replaced.emplace_back(set.field);
  }
  return replaced;
}

// Config::load calls this last, so a variable in the environment wins over both the file and the
// defaults.
void apply_env_overrides(Config& config) {
  struct Override {
    const char* variable;
    std::string Config::*field;
    const char* message;
  };
  static const Override OVERRIDES[] = {
      {"DELVANOOK_DEVICE", &Config::device, "config: DELVANOOK_DEVICE override device {} -> {}"},
      {"DELVANOOK_DIARIZATION_DEVICE", &Config::diarization_device,
       "config: DELVANOOK_DIARIZATION_DEVICE override {} -> {}"},
  };
  for (const auto& o : OVERRIDES) {
    const char* raw = std::getenv(o.variable);
    if (!raw) continue;
    const std::string value = text::to_lower(text::trim_ascii(raw));
    // Trimming and lower-casing come first, so "CUDA" is accepted as "cuda". Anything else, the
    // empty text included, is ignored and the setting stays.
    if (value != "cuda" && value != "cpu") continue;
    if (config.*o.field != value) {
      // The format text comes from the table, so it needs fmt::runtime. The finished message is
      // passed as an argument to "{}", which keeps braces in a value from being read as
      // placeholders.
      logger()->info("{}", fmt::format(fmt::runtime(o.message), config.*o.field, value));
      config.*o.field = value;
    }
  }
}

fs::path get_config_dir() {
  try {
    return get_paths()->app_data_dir();
  } catch (const PortNotBoundError&) {
    // With no paths port bound, the log directory serves instead, and it is created here because a
    // save may come next.
    const fs::path dir = default_log_dir();
    fs::create_directories(dir);
    return dir;
  }
}

fs::path get_config_path() { return get_config_dir() / CONFIG_FILE_NAME; }

// Renames the file next to itself and returns the new path. For settings.json the name is
// settings.json.bad- plus the local date and time; when that is taken, "-2", "-3" and so on are
// added, so an earlier damaged file is kept.
fs::path move_damaged_file_aside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#if defined(_WIN32)
  // Both variants fill the caller's own struct, unlike plain localtime, whose shared buffer
  // another thread could overwrite; they differ in argument order.
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  // The stamp takes 15 characters and a terminator, so 32 bytes leave room to spare.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  const std::string base = file.filename().string() + ".bad-" + stamp;
  for (int attempt = 1;; ++attempt) {
    const fs::path target = file.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    std::error_code ec;
    if (rename_no_replace(file, target, ec)) return target;
    // Only a taken name is worth another attempt; other errors would come back under a new name
    // too. The cap on attempts keeps the loop from running without end.
    if (ec != std::errc::file_exists || attempt >= 1000)
      throw fs::filesystem_error("cannot move the damaged file aside", file, target, ec);
  }
}

// Tells three cases apart: a missing file is created with the defaults, a usable one is migrated
// and read, and an unusable one is described in damage when the caller passed a pointer. Errors
// caught on the way lead to the defaults.
Config Config::load(const std::optional<fs::path>& path, ConfigDamage* damage) {
  Config config;
  try {
    const fs::path target = path ? *path : get_config_path();
    std::error_code ec;
    const auto status = fs::status(target, ec);
    // The type is tested before ec, because a missing file may set ec as well, and that case is a
    // normal first start, not damage.
    if (status.type() == fs::file_type::not_found) {
      logger()->info("config: {} not found, writing the defaults", target);
      write_config(config, target);
    } else {
      std::optional<json> parsed;
      std::string problem;
      // Catches read and parse errors close to their source, so they become a reason text and go
      // on to the damage handling. The outer handler would only log them and leave damage
      // unfilled.
      try {
        if (ec) throw fs::filesystem_error("cannot stat", target, ec);
        json value = parse_limited(read_file(target));
        if (value.is_discarded()) {
          problem = "not valid JSON";
        } else if (!value.is_object()) {
          problem = fmt::format("holds {} instead of an object", value.type_name());
        } else {
          parsed = std::move(value);
        }
      } catch (const std::exception& e) {
        problem = fmt::format("cannot be read: {}", e.what());
      }
      if (parsed) {
        // The order matters: from_json knows only current key names, and the value check would
        // replace retired values that a migration step can still translate. The result lives in
        // memory; the file itself changes with the next save.
        migrate_config(*parsed);
        config = from_json(*parsed);
        replace_values_outside_sets(config);
      } else {
        ConfigDamage found{.path = target, .kept_as = std::nullopt, .reason = problem};
        // Only a file is moved: anything else in its place is left to the user.
        if (fs::is_regular_file(status)) {
          try {
            // If this throws, kept_as stays absent, and ConfigStore::save relies on that to avoid
            // writing over the user's only copy.
            found.kept_as = move_damaged_file_aside(target);
          } catch (const std::exception& e) {
            logger()->error("config: {} could not be moved aside: {}", target, e.what());
          }
        }
        if (found.kept_as)
          logger()->warn("config: {} {}; it was kept as {} and the defaults are used", target, problem,
                         *found.kept_as);
        else
          logger()->warn("config: {} {}; using the defaults", target, problem);
        if (damage) *damage = std::move(found);
      }
    }
  } catch (const std::exception& e) {
    logger()->error("config: cannot load: {}, using the defaults", e.what());
    // Discards whatever was read before the error, so the result is never a mixture of file and
    // defaults.
    config = Config{};
  }
  apply_env_overrides(config);
  return config;
}

bool Config::save(const std::optional<fs::path>& path) const {
  std::lock_guard lock(save_mutex());
  return write_config(*this, path);
}

ConfigStore::ConfigStore(Config initial, std::optional<fs::path> path)
    : config_(std::move(initial)), path_(std::move(path)) {}

std::unique_ptr<ConfigStore> ConfigStore::load(std::optional<fs::path> path) {
  ConfigDamage damage;
  // The path is passed as a copy here and moved into the store only on the next line; the two
  // calls cannot be swapped.
  Config config = Config::load(path, &damage);
  auto store = std::make_unique<ConfigStore>(std::move(config), std::move(path));
  // Config::load fills damage only for an unusable file, so an empty path means that there was
  // none.
  if (!damage.path.empty()) store->damage_ = std::move(damage);
  return store;
}

// Hands out a copy, so callers read it without the lock, and changing it does not affect the
// store.
Config ConfigStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

bool ConfigStore::save() const {
  // Refuses while the damaged file is still in its place. Its presence is checked anew on each
  // save, so saving works again once the user has removed it.
  if (damage_ && !damage_->kept_as && fs::is_regular_file(damage_->path)) {
    logger()->error("config: not saving over {}: the damaged file could not be moved aside", damage_->path);
    return false;
  }
  // The snapshot is taken while holding the save lock, so saves reach the disk in the order
  // of the states they hold.
  std::lock_guard save_lock(save_mutex());
  // snapshot() holds mutex_ only while copying, so access to the settings does not wait for the
  // disk. Code that takes both locks must keep this order, the save lock first, to rule out a
  // deadlock.
  const Config state = snapshot();
  if (!write_config(state, path_)) return false;
  std::lock_guard saved(saved_mutex_);
  // Rendered from the state just written, not from the current settings, which may have changed
  // meanwhile. A failed write returns earlier and leaves the previous text.
  last_saved_text_ = state.to_file_text();
  return true;
}

// Guarded by its own mutex, so a reader does not wait for a save that is still writing.
std::string ConfigStore::last_saved_text() const {
  std::lock_guard saved(saved_mutex_);
  return last_saved_text_;
}

}  // namespace delvanook
