/*
 * Table-driven tests for upgrading config files written by older versions. One table runs a single
 * migration step on a small JSON object and compares the whole result. Another sends complete
 * files through migrate_config and Config::from_json, then compares the record with a defaults
 * file patched by the expected differences. The remaining tests cover numbers that have no step,
 * the reading of the version member, and device tokens that belong to one platform.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using json = nlohmann::ordered_json;

// Key order is not part of a migration's contract; compare as unordered objects.
nlohmann::json unordered(const json& value) { return nlohmann::json::parse(value.dump()); }

struct StepCase {
  const char* name;
  // The file version the step upgrades from: step 4 replaces the vosk backend in a version 4 file,
  // while a version 5 file keeps it.
  int from;
  // Holds no version member, because the step is chosen by `from` and is expected to leave the
  // number to its caller.
  const char* input;
  // The complete object after the step, not just the changes: a key missing here must have been
  // removed, as "lang" is by step 0.
  const char* expected;
};

// Steps that add keys fill in only the missing ones, so a value already in the file survives. Step
// 0 is different: "lang" overrides an existing "language_mode". Step 10 turns an integer index
// into a token with a decimal string and a non-empty text device into a guid token; empty,
// fractional or wrongly typed values become null. A token key that is already present blocks the
// conversion even when it is null, and the old device key then stays. Step 12 resets only a true
// boolean, so the number 1 is left alone.
const StepCase STEP_CASES[] = {
    {"lang_moves_to_language_mode", 0, R"({"lang": "ru", "language_mode": "en", "x": 1})",
     R"({"language_mode": "ru", "x": 1})"},
    {"no_lang_keeps_language_mode", 0, R"({"language_mode": "en"})", R"({"language_mode": "en"})"},
    {"crash_keys_added", 2, R"({})",
     R"({"crash_reports_enabled": null,
         "crash_reports_endpoint": "https://crash.delvanook.app/v1/events",
         "crash_reports_include_log_tail": true, "install_id": ""})"},
    {"crash_keys_kept", 2, R"({"crash_reports_enabled": false, "install_id": "abc"})",
     R"({"crash_reports_enabled": false, "install_id": "abc",
         "crash_reports_endpoint": "https://crash.delvanook.app/v1/events",
         "crash_reports_include_log_tail": true})"},
    {"update_keys_added", 3, R"({"update_channel": "beta"})",
     R"({"update_channel": "beta",
         "update_manifest_url_template": "https://updates.delvanook.app/releases/manifest-{channel}-{variant}.json",
         "auto_check_enabled": true, "auto_download_enabled": false, "last_check_ts": 0,
         "last_seen_version": ""})"},
    {"vosk_and_old_models_retired", 4,
     R"({"asr_backend": "vosk", "model": "medium", "custom_vocabulary": ["a"], "model_custom_path": "p",
         "llm_correction_enabled": true, "t5_model": "t", "t5_lora_adapter_path": "l",
         "chain_of_correction_enabled": true, "adaptive_model_fallback": true,
         "hybrid_mode_enabled": true, "hybrid_small_enabled": true, "hybrid_medium_enabled": true,
         "vosk_model_size": "small", "vosk_fallback_to_whisper": true, "keep": 1})",
     R"({"asr_backend": "auto", "model": "large-v3-turbo", "keep": 1})"},
    {"current_backend_and_model_kept", 4, R"({"asr_backend": "whisper", "model": "large-v3-turbo-russian"})",
     R"({"asr_backend": "whisper", "model": "large-v3-turbo-russian"})"},
    {"model_maps_added", 6, R"({"mirror_map": {"a/b": "b"}})",
     R"({"mirror_map": {"a/b": "b"},
         "whisper_repo_map": {"large-v3-turbo": "mobiuslabsgmbh/faster-whisper-large-v3-turbo",
                              "turbo": "mobiuslabsgmbh/faster-whisper-large-v3-turbo",
                              "large-v3-turbo-russian": "marbelott/whisper-large-v3-turbo-russian"},
         "gigaam_repo_map": {"v2-ctc": "istupakov/gigaam-v2-onnx", "v2-rnnt": "istupakov/gigaam-v2-onnx",
                             "v3-ctc": "istupakov/gigaam-v3-onnx", "v3-rnnt": "istupakov/gigaam-v3-onnx",
                             "v3-e2e-ctc": "istupakov/gigaam-v3-onnx", "v3-e2e-rnnt": "istupakov/gigaam-v3-onnx"},
         "mirror_base_url": "https://mirror.delvanook.app/public/models"})"},
    {"system_audio_keys_added", 7, R"({})",
     R"({"capture_system_audio": false, "system_audio_device": null})"},
    {"file_keys_added", 8, R"({"file_export_format": "srt"})",
     R"({"file_export_format": "srt", "file_output_target": "file", "file_output_dir": "<source>",
         "file_clipboard_format": "with_speakers", "file_open_after_done": false,
         "file_notify_on_done": true})"},
    {"echo_gate_keys_added", 9, R"({})",
     R"({"aec_gate_enabled": false, "aec_gate_threshold_db": -40.0, "aec_gate_hangover_ms": 150.0})"},
    {"devices_become_win_tokens", 10, R"({"audio_device": 3, "system_audio_device": "{guid}"})",
     R"({"audio_input_token": {"value": "3", "platform": "win", "kind": "portaudio_index"},
         "system_audio_device_token": {"value": "{guid}", "platform": "win", "kind": "soundcard_guid"}})"},
    {"negative_index_converted", 10, R"({"audio_device": -1})",
     R"({"audio_input_token": {"value": "-1", "platform": "win", "kind": "portaudio_index"},
         "system_audio_device_token": null})"},
    {"null_and_empty_devices_become_null", 10, R"({"audio_device": null, "system_audio_device": ""})",
     R"({"audio_input_token": null, "system_audio_device_token": null})"},
    {"other_device_types_become_null", 10,
     R"({"audio_device": "3", "system_audio_device": 5})",
     R"({"audio_input_token": null, "system_audio_device_token": null})"},
    {"fractional_index_becomes_null", 10, R"({"audio_device": 2.5})",
     R"({"audio_input_token": null, "system_audio_device_token": null})"},
    {"existing_tokens_untouched", 10,
     R"({"audio_input_token": {"value": "1", "platform": "mac", "kind": "portaudio_index"}, "audio_device": 3,
         "system_audio_device_token": null, "system_audio_device": "x"})",
     R"({"audio_input_token": {"value": "1", "platform": "mac", "kind": "portaudio_index"}, "audio_device": 3,
         "system_audio_device_token": null, "system_audio_device": "x"})"},
    {"onboarding_flag_added", 11, R"({})", R"({"mac_onboarding_done": false})"},
    {"onboarding_flag_kept", 11, R"({"mac_onboarding_done": true})", R"({"mac_onboarding_done": true})"},
    {"open_after_done_reset", 12, R"({"file_open_after_done": true})", R"({"file_open_after_done": false})"},
    {"open_after_done_only_exact_true", 12, R"({"file_open_after_done": 1})",
     R"({"file_open_after_done": 1})"},
};

class MigrationStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(MigrationStepTest, TransformsObject) {
  const StepCase& c = GetParam();
  json object = json::parse(c.input);
  // The result tells whether a step is registered for this version, so a missing step fails here
  // and not as a confusing difference below.
  ASSERT_TRUE(run_migration_step(c.from, object));
  EXPECT_EQ(unordered(object), nlohmann::json::parse(c.expected));
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, MigrationStepTest, testing::ValuesIn(STEP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationStepTest, StepsWithoutChangeAreNotRegistered) {
  // 1 and 5 are gaps between registered steps; -1, 13 and 14 lie outside the range 0 to 12.
  for (int from : {1, 5, -1, 13, 14}) {
    // Steps 0, 4 and 12 would each change one of these members, so a step run for the wrong number
    // shows up in the comparison.
    json object = json::parse(R"({"lang": "ru", "asr_backend": "vosk", "file_open_after_done": true})");
    const json before = object;
    EXPECT_FALSE(run_migration_step(from, object)) << from;
    EXPECT_EQ(object, before) << from;
  }
}

struct VersionCase {
  const char* input;
  int expected;
};

TEST(ConfigFileVersionTest, ReadsVersionAsInteger) {
  // A missing, null or unusable version reads as 0, which makes the file count as the oldest and
  // run every step. Fractions are cut off (7.9 gives 7) and text is read as a number with the
  // blanks around it ignored. A number too large for int stops at the int maximum, so it still
  // counts as newer than every step; wrapping around could turn it into an old version. Negative
  // numbers are kept as they are.
  const VersionCase cases[] = {
      {R"({})", 0},
      {R"({"version": null})", 0},
      {R"({"version": 0})", 0},
      {R"({"version": 7})", 7},
      {R"({"version": 7.9})", 7},
      {R"({"version": " 12 "})", 12},
      {R"({"version": "twelve"})", 0},
      {R"({"version": true})", 0},
      {R"({"version": [13]})", 0},
      {R"({"version": 99999999999999})", 2147483647},
      {R"({"version": -3})", -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_file_version(json::parse(c.input)), c.expected) << c.input;
  }
}

// Whole files through migrate + from_json, compared with the defaults file written by
// tests/data/config/make_goldens.py plus the fields each case expects to differ.
struct ChainCase {
  const char* name;
  const char* input;
  // A merge patch over the defaults, naming only the fields that differ. A null in it would remove
  // the key from the expected record, so it cannot be used to expect a null field.
  const char* changed;
};

// Versions 4 and 5, and 12 and 13, sit on either side of a step and show that it runs for the
// lower one only. The version 12 case expects no difference because the reset value is also the
// default. In the version 99 file "lang" and "audio_device" are dropped without being converted,
// so the language and the device keep their defaults.
const ChainCase CHAIN_CASES[] = {
    {"oldest_file_runs_every_step",
     R"({"lang": "ru", "asr_backend": "vosk", "model": "small", "audio_device": 3,
         "system_audio_device": "{abc}", "file_open_after_done": true, "t5_model": "x",
         "unknown_key": 1, "min_duration_ms": 500})",
     R"({"language_mode": "ru", "asr_backend": "auto", "model": "large-v3-turbo",
         "audio_input_token": {"value": "3", "platform": "win", "kind": "portaudio_index"},
         "system_audio_device_token": {"value": "{abc}", "platform": "win", "kind": "soundcard_guid"},
         "file_open_after_done": false, "min_duration_ms": 500})"},
    {"version_0_lang", R"({"version": 0, "lang": "ru"})", R"({"language_mode": "ru"})"},
    {"version_4_vosk", R"({"version": 4, "asr_backend": "vosk"})", R"({"asr_backend": "auto"})"},
    {"version_5_vosk_kept", R"({"version": 5, "asr_backend": "vosk"})", R"({"asr_backend": "vosk"})"},
    {"version_10_audio_device", R"({"version": 10, "audio_device": 3})",
     R"({"audio_input_token": {"value": "3", "platform": "win", "kind": "portaudio_index"}})"},
    {"version_12_open_after_done", R"({"version": 12, "file_open_after_done": true})", R"({})"},
    {"version_13_open_after_done_kept", R"({"version": 13, "file_open_after_done": true})",
     R"({"file_open_after_done": true})"},
    {"newer_version_runs_no_step",
     R"({"version": 99, "file_open_after_done": true, "lang": "ru", "audio_device": 2})",
     R"({"file_open_after_done": true})"},
};

class MigrationChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(MigrationChainTest, LoadsExpectedRecord) {
  const ChainCase& c = GetParam();
  const std::string golden = test::read_text(std::string(DELVANOOK_TEST_DATA_DIR) + "/config/defaults.json");
  // An empty text would make the parse below throw, so the test stops here with a clearer failure.
  ASSERT_FALSE(golden.empty());
  nlohmann::json expected = nlohmann::json::parse(golden);
  expected.merge_patch(nlohmann::json::parse(c.changed));

  json object = json::parse(c.input);
  migrate_config(object);
  // This is expected of the version 99 file too, although no step runs for it.
  EXPECT_EQ(object["version"], CONFIG_VERSION);
  // Checked on the migrated object before from_json sees it, so migrate_config itself has to drop
  // members such as "unknown_key"; the record alone could not show whether they were still there.
  for (const auto& [key, value] : object.items()) {
    const auto& names = config_field_names();
    EXPECT_NE(std::find(names.begin(), names.end(), key), names.end()) << "kept unknown member " << key;
  }
  // Fields absent from the input have to come out of from_json with their defaults, which is why a
  // file with a single member can be compared with the full record.
  EXPECT_EQ(unordered(Config::from_json(object).to_json()), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, MigrationChainTest, testing::ValuesIn(CHAIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationChainTest, TokenFromWindowsReadsOnlyOnWindows) {
  // Version 10 makes step 10 run, which stores the index as a token marked "win".
  json object = json::parse(R"({"version": 10, "audio_device": 3})");
  migrate_config(object);
  const Config config = Config::from_json(object);
  EXPECT_EQ(config.audio_device(TOKEN_PLATFORM_WIN), 3);
  // The same index could mean another device on another platform, so the token gives no device
  // there instead of 3.
  EXPECT_EQ(config.audio_device(TOKEN_PLATFORM_MAC), std::nullopt);
}

}  // namespace
}  // namespace delvanook
