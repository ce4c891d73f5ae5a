/*
 * Exercises the application's settings record end to end: writing it as JSON, reading it back, and
 * surviving files that are damaged, mistyped or hold unsupported values. Most tests put text at a
 * path in a temporary directory, call Config::load and compare the whole record with the one
 * expected. Golden files fix the exact bytes that save must produce and also serve as input for
 * the loading tests. Environment variables can override the device settings during load, so the
 * main fixture clears them before each test body runs. Later tests cover the typed views, the
 * platform-tagged device tokens, the choice of directory and the sets of allowed values.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "common/atomic_file.h"
#include "core/config/config.h"
#include "platform/platform_factory.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Reads a golden file as raw text, so that comparisons cover whitespace, member order and number
// formatting as well as the values.
std::string golden(const std::string& name) {
  return test::read_text(fs::path(DELVANOOK_TEST_DATA_DIR) / "config" / name);
}

// Must match CUSTOM in tests/data/config/make_goldens.py.
Config customised_config() {
  // Starts from the defaults and changes values that are hard to serialise: Cyrillic text, quotes,
  // backslashes, a tab, negative numbers and doubles of extreme size. A change here breaks the
  // comparison with customised.json until that file is regenerated.
  Config c;
  c.language_mode = "ru+en";
  c.device = "cpu";
  c.auto_gain_max_db = 12.75;
  // The platform is passed explicitly, so the stored token and the golden bytes are the same on
  // whichever system runs the tests.
  c.set_audio_device(-1, TOKEN_PLATFORM_MAC);
  c.set_system_audio_device("{0.0.0.00000000}.{дин-3}", TOKEN_PLATFORM_MAC);
  c.aec_gate_threshold_db = -37.5;
  // This value and the 1e16 below test how the writer spells very small and very large doubles,
  // where formatters differ in their use of exponents.
  c.aec_gate_hangover_ms = 1e-05;
  c.gigaam_router_threshold = -0.35;
  c.wakeword_gain = 1e16;
  c.crash_reports_enabled = true;
  c.install_id = "0123456789abcdef";
  c.last_check_ts = 1767225600;
  c.file_output_dir = "C:\\Users\\Пользователь\\Документы \"заметки\"";
  c.diarization_step_sec = 0.1;
  // The tab has to be written as an escape, because JSON does not allow raw control characters
  // inside strings.
  c.stage_o_ckpt_dir = "/home/юзер/ckpt\tA";
  c.whisper_repo_map["мой-турбо"] = "ivan/турбо-модель";
  return c;
}

// Environment overrides must not leak in from the developer's shell.
class ConfigTest : public testing::Test {
 protected:
  // A test that needs an override declares its own ScopedEnv in its body. That local object is
  // destroyed before these members are.
  test::ScopedEnv device_{"DELVANOOK_DEVICE", nullptr};
  test::ScopedEnv diarization_device_{"DELVANOOK_DIARIZATION_DEVICE", nullptr};
  test::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this one
  // is built from dir_.
  fs::path path_ = dir_ / "config.json";
};

TEST_F(ConfigTest, DefaultsMatchGoldenFileByteForByte) {
  ASSERT_TRUE(Config{}.save(path_));
  const std::string expected = golden("defaults.json");
  // Without this check, an empty golden text would match an empty saved file and the test would
  // prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(test::read_text(path_), expected);
}

TEST_F(ConfigTest, CustomisedRecordMatchesGoldenFileByteForByte) {
  ASSERT_TRUE(customised_config().save(path_));
  const std::string expected = golden("customised.json");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(test::read_text(path_), expected);
}

// The reverse of the two tests above: parsing the golden bytes must give back equal records, so no
// field may lose precision or text on the way through the file.
TEST_F(ConfigTest, GoldenFilesLoadBackToTheSameRecord) {
  test::write_text(path_, golden("customised.json"));
  EXPECT_EQ(Config::load(path_), customised_config());
  test::write_text(path_, golden("defaults.json"));
  EXPECT_EQ(Config::load(path_), Config{});
}

TEST_F(ConfigTest, FieldNamesFollowDeclarationOrder) {
  const auto& names = config_field_names();
  // Adding or removing a field changes this count and also the bytes of the golden files.
  ASSERT_EQ(names.size(), 71u);
  EXPECT_EQ(names.front(), "version");
  EXPECT_EQ(names.back(), "stage_o_ckpt_dir");
  const json object = Config{}.to_json();
  std::size_t i = 0;
  // The walk follows the order of the members because ordered_json keeps insertion order; plain
  // nlohmann::json would sort the keys by name.
  for (const auto& [key, value] : object.items()) EXPECT_EQ(key, names[i++]);
}

// Loading has a side effect here: when no file exists, load writes one with the defaults as well
// as returning them.
TEST_F(ConfigTest, MissingFileIsCreatedWithDefaults) {
  const Config config = Config::load(path_);
  EXPECT_EQ(config, Config{});
  EXPECT_EQ(test::read_text(path_), golden("defaults.json"));
}

TEST_F(ConfigTest, NewerVersionLoadsAndIsSavedBackAsCurrent) {
  // Version 14 is one above the current 13. The file is still read: "model" is kept, while the
  // unknown key "lang" has no effect, so language_mode stays "auto".
  test::write_text(path_, R"({"version": 14, "model": "x", "lang": "ru"})");
  Config config = Config::load(path_);
  EXPECT_EQ(config.version, CONFIG_VERSION);
  EXPECT_EQ(config.model, "x");
  EXPECT_EQ(config.language_mode, "auto");
  ASSERT_TRUE(config.save(path_));
  // The literal 13 makes this test fail when CONFIG_VERSION is raised, unlike the comparison with
  // the constant above.
  EXPECT_EQ(json::parse(test::read_text(path_))["version"], 13);
}

// Each bad file gives the defaults and is kept, byte for byte, under a name of its own.
TEST_F(ConfigTest, UnusableFilesGiveDefaultsAndAreKeptAside) {
  std::string garbage(10 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run, since the standard defines the output
  // sequence of mt19937.
  std::mt19937 rng(7);
  for (auto& c : garbage) c = static_cast<char>(rng() & 0xFF);
  // Over ten million unclosed brackets: a parser that recursed once per level would run out of
  // stack instead of reporting an error.
  const std::string deep(10 * 1024 * 1024, '[');
  const std::string truncated = golden("customised.json").substr(0, 900);
  // Valid JSON is not enough, as the array, string and null cases show: the top level must be an
  // object. In "deep_member" the top level is an object and "device" merely has the wrong type,
  // which would normally cost only that field; its 80 levels of nesting make the whole file
  // unusable instead. The bytes 0xff and 0xfe cannot occur in UTF-8.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", truncated},
      {"empty", ""},
      {"array", R"([{"version": 13, "device": "cpu"}])"},
      {"string", R"("config")"},
      {"null", "null"},
      {"garbage", garbage},
      {"deep_nesting", deep},
      {"deep_but_closed", std::string(100, '[') + std::string(100, ']')},
      {"deep_member", R"({"version": 13, "device": )" + std::string(80, '[') + std::string(80, ']') + "}"},
      {"invalid_utf8", "{\"install_id\": \"\xff\xfe\"}"},
  };
  std::set<fs::path> kept;
  for (const auto& [name, content] : cases) {
    // Each pass reuses the same path, which works because the previous load moved its bad file
    // away.
    test::write_text(path_, content);
    ConfigDamage damage;
    EXPECT_EQ(Config::load(path_, &damage), Config{}) << name;
    EXPECT_EQ(damage.path, path_) << name;
    EXPECT_FALSE(damage.reason.empty()) << name;
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(damage.kept_as) << name;
    EXPECT_THAT(damage.kept_as->filename().string(), testing::StartsWith("config.json.bad-")) << name;
    // Cases loaded within the same second still get distinct names.
    EXPECT_TRUE(kept.insert(*damage.kept_as).second) << name << ": " << *damage.kept_as;
    // Compared inside EXPECT_TRUE so that a failure does not print both texts, which can be 10 MiB
    // each.
    EXPECT_TRUE(test::read_text(*damage.kept_as) == content) << name << ": kept file differs";
    // Unlike the case of a missing file, load does not write defaults in place of a damaged one;
    // the path stays empty until something is saved.
    EXPECT_FALSE(fs::exists(path_)) << name;
    EXPECT_FALSE(fs::exists(temp_path_for(path_))) << name;
  }
  // Checked again after the loop to show that no later rename replaced a file kept earlier.
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(ConfigTest, GoodFileReportsNoDamage) {
  test::write_text(path_, golden("customised.json"));
  ConfigDamage damage;
  EXPECT_EQ(Config::load(path_, &damage), customised_config());
  // An empty path is how a caller tells that the load found nothing wrong.
  EXPECT_TRUE(damage.path.empty());
  EXPECT_TRUE(fs::exists(path_));
}

// A directory cannot be read as settings, so the damage is reported, but it is not moved aside:
// kept_as stays empty and the directory remains.
TEST_F(ConfigTest, DirectoryInPlaceOfFileGivesDefaultsAndStays) {
  fs::create_directories(path_);
  ConfigDamage damage;
  EXPECT_EQ(Config::load(path_, &damage), Config{});
  EXPECT_EQ(damage.path, path_);
  EXPECT_FALSE(damage.kept_as);
  EXPECT_TRUE(fs::is_directory(path_));
}

// An ordinary POSIX rename silently replaces its target. This function must refuse instead and
// leave both files as they were, which is what keeps damaged files from overwriting one another.
TEST(RenameNoReplaceTest, NeverReplacesAnExistingFile) {
  test::TempDir dir;
  test::write_text(dir / "a", "a");
  test::write_text(dir / "b", "b");
  std::error_code error;
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b", error));
  // Comparing with std::errc goes through the portable error condition, so the check does not
  // depend on the system's own error number.
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_EQ(test::read_text(dir / "b"), "b");
  EXPECT_EQ(test::read_text(dir / "a"), "a");
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c", error)) << error.message();
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(test::read_text(dir / "c"), "a");
}

// The value is raw JSON text pasted into a document, so a JSON string carries its own quotes:
// R"("500")" is text, while "500.5" is a number.
struct TypeCase {
  const char* member;
  const char* value;
};

// A known key of the wrong JSON type takes its default; every other field is kept.
TEST_F(ConfigTest, WrongTypedMembersTakeDefaultsAndKeepOtherFields) {
  // Conversions are strict: 1 is not a boolean, true is not a number, and 500.5 is not rounded.
  // 99999999999 is a whole number but lies above 2147483647, the largest 32-bit signed value.
  const TypeCase cases[] = {
      {"min_duration_ms", R"("500")"},
      {"min_duration_ms", "500.5"},
      {"min_duration_ms", "true"},
      {"min_duration_ms", "99999999999"},
      {"last_check_ts", R"("yesterday")"},
      {"autostart", "1"},
      {"notifications", "null"},
      {"auto_gain_max_db", R"("loud")"},
      {"device", "0"},
      {"device", R"(["cpu"])"},
      {"crash_reports_enabled", R"("yes")"},
      {"stage_o_ckpt_dir", "5"},
      {"audio_input_token", "3"},
      {"system_audio_device_token", R"("guid")"},
      {"whisper_repo_map", R"(["a"])"},
      {"mirror_map", "null"},
  };
  const Config defaults;
  for (const auto& c : cases) {
    // For the first "device" case this gives {"version": 13, "language_mode": "ru", "device": 0,
    // "hotkey": "ctrl+space"}. Good members stand on both sides of the bad one, so a reader that
    // stopped at the error would lose the hotkey.
    const std::string text = std::string(R"({"version": 13, "language_mode": "ru", ")") + c.member +
                             "\": " + c.value + R"(, "hotkey": "ctrl+space"})";
    test::write_text(path_, text);
    Config loaded = Config::load(path_);
    EXPECT_EQ(loaded.language_mode, "ru") << text;
    EXPECT_EQ(loaded.hotkey, "ctrl+space") << text;
    // With the two good fields set back to their defaults, one comparison covers the whole record,
    // including the mistyped field.
    loaded.language_mode = defaults.language_mode;
    loaded.hotkey = defaults.hotkey;
    EXPECT_EQ(loaded, defaults) << text;
  }
}

// A whole-valued 450.0 fits an integer field, and the integer 20 fits a floating-point one. The
// timestamp 4102444800 is above 2147483647, so it also shows that last_check_ts is wider than 32
// bits.
TEST_F(ConfigTest, NumbersOfTheOtherNumericKindAreAccepted) {
  test::write_text(path_, R"({"version": 13, "min_duration_ms": 450.0, "auto_gain_max_db": 20,
                              "last_check_ts": 4102444800})");
  const Config config = Config::load(path_);
  EXPECT_EQ(config.min_duration_ms, 450);
  EXPECT_EQ(config.auto_gain_max_db, 20.0);
  EXPECT_EQ(config.last_check_ts, 4102444800);
}

TEST_F(ConfigTest, MapEntriesThatAreNotTextAreDropped) {
  test::write_text(path_, R"({"version": 13, "mirror_map": {"b/c": "c", "x": 1, "a/b": "b"}})");
  const Config config = Config::load(path_);
  ASSERT_EQ(config.mirror_map.size(), 2u);
  // "b/c" comes first although "a/b" sorts before it: the map keeps the order of the file, and
  // dropping "x" does not disturb it.
  EXPECT_EQ(config.mirror_map.begin()->first, "b/c");
  EXPECT_EQ(config.mirror_map.at("a/b"), "b");
}

// Pairs the raw text of the variable with the device expected afterwards, starting from the
// default "cuda".
struct EnvCase {
  const char* value;
  const char* expected;
};

TEST_F(ConfigTest, DeviceEnvironmentOverrides) {
  // Surrounding whitespace and letter case are ignored, so " CPU " gives "cpu". The texts "gpu"
  // and "" leave the setting at "cuda".
  const EnvCase cases[] = {
      {" CPU ", "cpu"}, {"cuda", "cuda"}, {"\tCuDa\n", "cuda"}, {"gpu", "cuda"}, {"", "cuda"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv device("DELVANOOK_DEVICE", c.value);
    test::ScopedEnv diarization("DELVANOOK_DIARIZATION_DEVICE", c.value);
    Config config;
    apply_env_overrides(config);
    EXPECT_EQ(config.device, c.expected) << '"' << c.value << '"';
    EXPECT_EQ(config.diarization_device, c.expected) << '"' << c.value << '"';
  }
}

// The override changes only the record in memory. Saving that record writes the overridden value,
// so "cpu" then outlasts the environment variable. The diarization device has its own variable and
// stays at "cuda".
TEST_F(ConfigTest, OverrideAppliesOnLoadButReachesTheFileOnlyOnSave) {
  test::write_text(path_, golden("defaults.json"));
  test::ScopedEnv device("DELVANOOK_DEVICE", " CPU ");
  const Config config = Config::load(path_);
  EXPECT_EQ(config.device, "cpu");
  EXPECT_EQ(config.diarization_device, "cuda");
  EXPECT_EQ(test::read_text(path_), golden("defaults.json"));
  ASSERT_TRUE(config.save(path_));
  EXPECT_EQ(json::parse(test::read_text(path_))["device"], "cpu");
}

TEST_F(ConfigTest, OverrideIsLogged) {
  test::TempDir logs;
  LoggingOptions options;
  options.log_dir = logs.path();
  options.console = false;
  const fs::path log_file = setup_logging(options);
  {
    test::ScopedEnv device("DELVANOOK_DEVICE", "cpu");
    test::ScopedEnv diarization("DELVANOOK_DIARIZATION_DEVICE", "CPU");
    Config config;
    apply_env_overrides(config);
  }
  // Logging is shut down before the file is read, so the text below is complete, and before the
  // temporary directory goes away.
  shutdown_logging();
  const std::string log = test::read_text(log_file);
  // The log shows the old value and the normalised new one; the "CPU" set for diarization appears
  // as "cpu".
  EXPECT_NE(log.find("config - INFO - config: DELVANOOK_DEVICE override device cuda -> cpu"),
            std::string::npos) << log;
  EXPECT_NE(log.find("config: DELVANOOK_DIARIZATION_DEVICE override cuda -> cpu"), std::string::npos)
      << log;
}

// The typed views keep each setting's fallback for texts this version does not know.
TEST(ConfigTypedValuesTest, UnknownTextsFallBackPerSetting) {
  Config c;
  EXPECT_EQ(c.language_mode_value(), LanguageMode::auto_detect);
  EXPECT_EQ(c.device_value(), Device::cuda);
  EXPECT_EQ(c.compute_type_value(), ComputeType::int8_float16);
  EXPECT_EQ(c.asr_backend_value(), AsrBackend::auto_select);

  // The texts are assigned directly, without a load, so trimming and case folding here are the
  // work of the typed view.
  c.language_mode = " RU+EN ";
  c.device = "cpu";
  // "auto" is a known compute type with its own enumerator, distinct from the int8_float16 that
  // unknown texts give.
  c.compute_type = "auto";
  c.asr_backend = "cascade";
  EXPECT_EQ(c.language_mode_value(), LanguageMode::ru_en);
  EXPECT_EQ(c.device_value(), Device::cpu);
  EXPECT_EQ(c.compute_type_value(), ComputeType::default_stored);
  EXPECT_EQ(c.asr_backend_value(), AsrBackend::cascade);

  // The fallback is not always the default: an unknown device gives cpu although the default is
  // cuda, and an unknown backend gives no value at all, which callers must handle.
  c.language_mode = "de";
  c.device = "rocm";
  c.compute_type = "int4";
  c.asr_backend = "vosk";
  EXPECT_EQ(c.language_mode_value(), LanguageMode::auto_detect);
  EXPECT_EQ(c.device_value(), Device::cpu);
  EXPECT_EQ(c.compute_type_value(), ComputeType::int8_float16);
  EXPECT_EQ(c.asr_backend_value(), std::nullopt);
  c.language_mode = "";
  EXPECT_EQ(c.language_mode_value(), LanguageMode::auto_detect);
}

// Holds the stored token as JSON text and the index to be read from it; nullopt means that the
// token names no usable device.
struct InputTokenCase {
  const char* token;
  std::optional<int> expected;
};

TEST(ConfigTokenTest, AudioDeviceReadsOnlyMatchingIndexTokens) {
  // The index may be text or an integer, but text must be a complete int: "1.5", "-", " 3" and
  // "99999999999" are refused, while "-1" is a valid index. Platform and kind must both be present
  // and match, because an index saved on one system means nothing on another.
  const InputTokenCase cases[] = {
      {R"({"value": "3", "platform": "mac", "kind": "portaudio_index"})", 3},
      {R"({"value": "-1", "platform": "mac", "kind": "portaudio_index"})", -1},
      {R"({"value": 7, "platform": "mac", "kind": "portaudio_index"})", 7},
      {R"({"value": "1.5", "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": 1.5, "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": "abc", "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": "", "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": "-", "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": " 3", "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": "99999999999", "platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": "3", "platform": "win", "kind": "portaudio_index"})", std::nullopt},
      {R"({"value": "3", "platform": "mac", "kind": "soundcard_guid"})", std::nullopt},
      {R"({"value": "3", "kind": "portaudio_index"})", std::nullopt},
      {R"({"platform": "mac", "kind": "portaudio_index"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    Config config;
    config.audio_input_token = json::parse(c.token);
    EXPECT_EQ(config.audio_device(TOKEN_PLATFORM_MAC), c.expected) << c.token;
  }
}

TEST(ConfigTokenTest, AudioDeviceWriteStoresTaggedToken) {
  Config config;
  config.set_audio_device(4, TOKEN_PLATFORM_WIN);
  // The index is stored as text, and the dump also fixes the member order.
  EXPECT_EQ(config.audio_input_token.dump(),
            R"({"value":"4","platform":"win","kind":"portaudio_index"})");
  EXPECT_EQ(config.audio_device(TOKEN_PLATFORM_WIN), 4);
  config.set_audio_device(std::nullopt);
  EXPECT_TRUE(config.audio_input_token.is_null());
  // With no platform given, the token is tagged for the running system, so the getter without a
  // platform can read it back.
  config.set_audio_device(2);
  EXPECT_EQ(config.audio_input_token["platform"], std::string(current_token_platform()));
  EXPECT_EQ(config.get_audio_input_index(), 2);
}

TEST(ConfigTokenTest, SystemAudioDeviceReadAndWrite) {
  // Unlike the input device, the kind is not checked here, so "anything" is accepted. The platform
  // must still match, and an empty or non-text value counts as no device.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"value": "{g}", "platform": "mac", "kind": "soundcard_guid"})", "{g}"},
      {R"({"value": "{g}", "platform": "mac", "kind": "anything"})", "{g}"},
      {R"({"value": "{g}", "platform": "win", "kind": "soundcard_guid"})", std::nullopt},
      {R"({"value": "", "platform": "mac", "kind": "soundcard_guid"})", std::nullopt},
      {R"({"value": 5, "platform": "mac", "kind": "soundcard_guid"})", std::nullopt},
      {R"({"platform": "mac"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [token, expected] : cases) {
    Config config;
    config.system_audio_device_token = json::parse(token);
    EXPECT_EQ(config.system_audio_device(TOKEN_PLATFORM_MAC), expected) << token;
  }
  Config config;
  config.set_system_audio_device("{guid}", TOKEN_PLATFORM_WIN);
  EXPECT_EQ(config.system_audio_device_token.dump(),
            R"({"value":"{guid}","platform":"win","kind":"soundcard_guid"})");
  // An empty id clears the token just as nullopt does. A real id is stored before each clearing
  // call, so the null seen afterwards comes from that call.
  config.set_system_audio_device("");
  EXPECT_TRUE(config.system_audio_device_token.is_null());
  config.set_system_audio_device("{x}");
  config.set_system_audio_device(std::nullopt);
  EXPECT_TRUE(config.system_audio_device_token.is_null());
  config.set_system_audio_device("{y}");
  EXPECT_EQ(config.get_system_audio_device_id(), "{y}");
}

TEST_F(ConfigTest, SaveFailureReturnsFalseAndKeepsThePreviousFile) {
  ASSERT_TRUE(customised_config().save(path_));
  // A directory where the temporary file would go makes the write fail before the rename.
  fs::create_directories(temp_path_for(path_));
  // The defaults differ from the customised record on disk, so even a partial overwrite would show
  // in the comparison below.
  EXPECT_FALSE(Config{}.save(path_));
  EXPECT_EQ(test::read_text(path_), golden("customised.json"));

  // A regular file stands where the parent directory should be, so the path cannot be created;
  // save must report this by returning false.
  test::write_text(dir_ / "plain_file", "x");
  EXPECT_FALSE(Config{}.save(dir_ / "plain_file" / "config.json"));
}

// The platform registry is shared by the whole process, so it is reset after each test to keep
// bound ports from reaching the next one.
class ConfigPathTest : public testing::Test {
 protected:
  void TearDown() override { detail::reset_registry_for_tests(); }
};

TEST_F(ConfigPathTest, UsesApplicationDataDirectoryOfPathsPort) {
  init_platform(std::string(PLATFORM_FAKE));
  const fs::path data = get_paths()->app_data_dir();
  EXPECT_EQ(get_config_dir(), data);
  EXPECT_EQ(get_config_path(), data / "config.json");

  // This fixture does not derive from ConfigTest, so the overrides have to be cleared here before
  // the first load.
  test::ScopedEnv device("DELVANOOK_DEVICE", nullptr);
  test::ScopedEnv diarization_device("DELVANOOK_DIARIZATION_DEVICE", nullptr);
  // Removes any file already there, so that the load below has to create it. Load and save without
  // a path use get_config_path.
  fs::remove(data / "config.json");
  const Config config = Config::load();
  EXPECT_EQ(config, Config{});
  EXPECT_TRUE(fs::exists(data / "config.json"));
  Config changed = config;
  changed.ui_language = "ru";
  ASSERT_TRUE(changed.save());
  EXPECT_EQ(Config::load().ui_language, "ru");
  fs::remove(data / "config.json");
}

TEST_F(ConfigPathTest, FallsBackToHomeConfigDirectoryBeforeThePortIsBound) {
  // A test run earlier in the same process may have bound the paths port, and the fallback applies
  // only while none is bound.
  detail::reset_registry_for_tests();
  test::TempDir home;
#if defined(_WIN32)
  test::ScopedEnv env("APPDATA", home.path().string().c_str());
  const fs::path expected = home.path() / "DelvaNook";
#else
  test::ScopedEnv env("HOME", home.path().c_str());
  const fs::path expected = home.path() / ".config" / "delvanook";
#endif
  EXPECT_EQ(get_config_dir(), expected);
  // Asking for the directory also creates it, so callers can write there without a step of their
  // own.
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(get_config_path(), expected / "config.json");
}

}  // namespace
}  // namespace delvanook

namespace delvanook {
namespace {

TEST(ConfigValueSetTest, LoadReplacesValuesOutsideTheirSetsWithDefaultsAndWarns) {
  test::TempDir dir;
  const fs::path path = dir / "config.json";
  // Mixes texts outside their sets with allowed ones. The former are replaced one by one, so
  // "vosk" becomes "auto" while "int8" beside it stays. The model name is not limited to a set.
  test::write_text(path, R"({"version": 13, "language_mode": "de", "hotkey": "alt+f4", "asr_backend": "vosk",
    "device": "cpu", "compute_type": "int8", "gigaam_model": "", "diarization_device": "tpu",
    "file_export_format": "docx", "update_channel": "beta", "model": "my-own-model"})");
  // Must exist before the load, since the warnings are written while it runs.
  test::LogCapture log("config");
  const Config c = Config::load(path);
  EXPECT_EQ(c.language_mode, "auto");
  EXPECT_EQ(c.hotkey, "shift+shift");
  EXPECT_EQ(c.asr_backend, "auto");
  EXPECT_EQ(c.diarization_device, "cuda");
  EXPECT_EQ(c.file_export_format, "md");
  // Values inside their sets, the empty GigaAM variant and a model name load unchanged.
  EXPECT_EQ(c.device, "cpu");
  EXPECT_EQ(c.compute_type, "int8");
  EXPECT_EQ(c.gigaam_model, "");
  EXPECT_EQ(c.update_channel, "beta");
  EXPECT_EQ(c.model, "my-own-model");
  EXPECT_TRUE(log.contains("warning|config: hotkey holds 'alt+f4', which is not one of its values; using the "
                           "default 'shift+shift'"));
  EXPECT_TRUE(log.contains("config: asr_backend holds 'vosk'"));
}

TEST(ConfigValueSetTest, EveryOfferedValueIsAllowedAndOthersAreNot) {
  for (auto value : HOTKEY_MODES) EXPECT_TRUE(is_allowed_value("hotkey", value)) << value;
  for (auto value : GIGAAM_MODELS) EXPECT_TRUE(is_allowed_value("gigaam_model", value)) << value;
  EXPECT_TRUE(is_allowed_value("gigaam_model", ""));
  EXPECT_FALSE(is_allowed_value("hotkey", ""));
  // Matching is exact, so "CUDA" is refused here although the environment override accepts any
  // letter case.
  EXPECT_FALSE(is_allowed_value("device", "CUDA"));
  EXPECT_TRUE(is_allowed_value("model", "anything"));
  EXPECT_EQ(allowed_values("update_channel"), (std::vector<std::string_view>{"stable", "beta"}));
  // A field without a set of values gives an empty list.
  EXPECT_TRUE(allowed_values("install_id").empty());
  Config c;
  // An empty result means that nothing was replaced, so the defaults themselves must lie inside
  // their sets.
  EXPECT_TRUE(replace_values_outside_sets(c).empty());
}

}  // namespace
}  // namespace delvanook
