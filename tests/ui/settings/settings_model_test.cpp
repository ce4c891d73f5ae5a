// The settings window's logic without widgets: edits become a change set and a record, Save
// and Cancel touch the file only as they should, and the window's presets and lists.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/settings/settings_model.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

// Baseline machine for the model tests: a CUDA build with a GPU and diarization. A test that needs
// another machine copies this and overrides single fields, as the one without a GPU does.
SettingsEnvironment gpu_environment() {
  SettingsEnvironment env;
  env.gpu_kind = "cuda";
  env.is_cuda_build = true;
  env.has_diarization = true;
  env.config_dir = "/cfg";
  env.config_path = "/cfg/config.json";
  return env;
}

// Device index 3 sits at position 1 of the input list, so a mix-up of index and position fails a
// test. In the output entries the third value marks headphones and the fourth marks the system
// default, so here the default output is "Speakers".
SettingsCallbacks device_lists() {
  SettingsCallbacks cb;
  cb.input_devices = [] { return std::vector<SettingsInputDevice>{{0, "Built-in"}, {3, "USB mic"}}; };
  cb.output_devices = [] {
    return std::vector<SettingsOutputDevice>{{"spk", "Speakers", false, true}, {"hp", "Headset", true, false}};
  };
  return cb;
}

// The option of a dropdown that carries `label`.
json option_value(const SettingsModel& model, const std::string& field, const std::string& label) {
  // The field must be one the model has a control for. control() gives nullptr otherwise, as the
  // diarization check further down shows.
  const SettingsControl* c = model.control(field);
  for (const auto& o : c->options)
    if (o.label == label) return o.value;
  // ADD_FAILURE marks the test failed but lets it run on, since the fatal ASSERT macros work only
  // in functions returning void. The caller then gets a JSON null as the value.
  ADD_FAILURE() << "no option '" << label << "' in " << field;
  return nullptr;
}

// One row of the edit table: a single edit, the page its control must sit on, and what the model
// must report afterwards.
struct EditCase {
  const char* name;
  const char* page;
  const char* field;
  // Either a dropdown label to pick or a value to set.
  const char* pick_label;
  // Used only when pick_label is null. Rows that pick a label pass nullptr here, which becomes a
  // JSON null and is never set.
  json value;
  // The whole expected change set, not a subset. It is empty when the picked value equals the
  // stored one.
  std::vector<std::string> changes;
  // A check on the collected record.
  std::function<bool(const Config&)> record_holds;
};

// Each row covers a different kind of control or conversion. A slider value of 450.6 must be
// stored as the integer 451, the label "4" must arrive as the number 4, and the label "3: USB mic"
// must yield device 3 along with an input token of kind "portaudio_index".
std::vector<EditCase> edit_cases() {
  return {
      {"backend", "Распознавание", "asr_backend", "GigaAM (только русский, лучшее качество)", nullptr,
       {"asr_backend"}, [](const Config& c) { return c.asr_backend == "gigaam"; }},
      {"microphone", "Аудио и ввод", "audio_device", "3: USB mic", nullptr, {"audio_device"},
       [](const Config& c) { return c.audio_device() == 3 && c.audio_input_token["kind"] == "portaudio_index"; }},
      {"output_device", "Аудио и ввод", "system_audio_device", "Headset 🎧", nullptr, {"system_audio_device"},
       [](const Config& c) { return c.system_audio_device() == std::optional<std::string>("hp"); }},
      {"hotkey", "Аудио и ввод", "hotkey", "Ctrl + Space", nullptr, {"hotkey"},
       [](const Config& c) { return c.hotkey == "ctrl+space"; }},
      {"integer_slider_rounds", "Аудио и ввод", "min_duration_ms", nullptr, json(450.6), {"min_duration_ms"},
       [](const Config& c) { return c.min_duration_ms == 451; }},
      {"real_slider", "Wake Word", "wakeword_threshold", nullptr, json(0.75), {"wakeword_threshold"},
       [](const Config& c) { return c.wakeword_threshold == 0.75; }},
      {"check_box", "Коррекция текста", "term_replacements_enabled", nullptr, json(false),
       {"term_replacements_enabled"}, [](const Config& c) { return !c.term_replacements_enabled; }},
      {"max_speakers_as_integer", "Диаризация", "max_speakers", "4", nullptr, {"max_speakers"},
       [](const Config& c) { return c.max_speakers == 4; }},
      {"directory", "Wake Word", "wakeword_models_dir", nullptr, json("/opt/ww"), {"wakeword_models_dir"},
       [](const Config& c) { return c.wakeword_models_dir == "/opt/ww"; }},
      {"same_value_is_no_change", "Аудио и ввод", "hotkey", "Двойной Shift", nullptr, {},
       [](const Config& c) { return c.hotkey == "shift+shift"; }},
      {"update_channel", "Обновления", "update_channel", "Beta", nullptr, {"update_channel"},
       [](const Config& c) { return c.update_channel == "beta"; }},
  };
}

// Each row gets its own Config and model, so an edit from one row can't show up in the change set
// of the next. SCOPED_TRACE adds the row's name to every failure message inside the loop.
TEST(SettingsModelTest, EachEditGivesItsChangeSetAndRecord) {
  for (const EditCase& e : edit_cases()) {
    SCOPED_TRACE(e.name);
    Config start;
    start.crash_reports_enabled = false;  // the check box would store false for absent
    SettingsModel model(start, gpu_environment(), device_lists());
    // The control sits on the page the case names.
    const auto& pages = model.pages();
    // Finds the page by its visible title. The assertion after it must be fatal, because the
    // iterator is dereferenced right below.
    const auto page = std::find_if(pages.begin(), pages.end(), [&](const SettingsPage& p) { return p.title == e.page; });
    ASSERT_NE(page, pages.end());
    // A field may sit in any section of the page, so the flag gathers the matches over all of
    // them. A control moved to another page fails here even if its editing still works.
    bool on_page = false;
    for (const auto& s : page->sections)
      for (const auto& c : s.controls) on_page = on_page || c.field == e.field;
    EXPECT_TRUE(on_page);

    // A row with a label goes through the dropdown's own options, which proves that the label is
    // offered and gives the value behind it. The other rows pass their value straight in.
    const json value = e.pick_label ? option_value(model, e.field, e.pick_label) : e.value;
    ASSERT_TRUE(model.set_value(e.field, value).ok());
    // An exact comparison, so a side effect on a second field fails the row as well as a missing
    // change.
    EXPECT_EQ(model.change_set(), e.changes);
    EXPECT_TRUE(e.record_holds(model.collect()));
  }
}

// A refused value must leave a failed status with a message, the old value in place and no trace
// in the change set.
TEST(SettingsModelTest, RefusesValuesOutsideTheControlsAllowedSet) {
  Config start;
  // Consent has to be present in the record. An absent one counts as a change from the start, and
  // the empty change set expected at the end would not hold.
  start.crash_reports_enabled = true;
  SettingsModel model(start, gpu_environment(), device_lists());
  struct Bad {
    const char* field;
    json value;
  };
  // The rows miss in different ways: a choice that isn't in the dropdown, a number outside the
  // slider's range, text for a slider or a check box, and a blank directory. Device 7 is refused
  // because device_lists() knows only 0 and 3.
  const Bad cases[] = {
      {"hotkey", "alt+f4"},           {"asr_backend", "vosk"},       {"audio_device", 7},
      {"min_duration_ms", 50},        {"wakeword_threshold", 1.5},   {"wakeword_gain", "loud"},
      {"notifications", "yes"},       {"wakeword_models_dir", "  "}, {"install_id", "x"},
      {"max_speakers", 12},
  };
  for (const auto& b : cases) {
    // Taken before the attempt, so the comparison below catches a value that was stored first and
    // rejected afterwards.
    const json before = model.value(b.field);
    const Status s = model.set_value(b.field, b.value);
    EXPECT_FALSE(s.ok()) << b.field << " = " << b.value.dump();
    EXPECT_FALSE(s.message().empty());
    EXPECT_EQ(model.value(b.field), before) << b.field;
  }
  // All rows share one model, so this single check covers the whole table.
  EXPECT_THAT(model.change_set(), IsEmpty());
}

// A stored 12 isn't among the dropdown's options, and set_value() refuses it in the test above.
// Loading it is different: the dropdown shows its first label "2", but that is display only, and
// collect() still returns 12 until the user picks something.
TEST(SettingsModelTest, UnofferedStoredValueShowsFirstLabelButIsKept) {
  Config start;
  start.max_speakers = 12;
  start.crash_reports_enabled = true;
  SettingsModel model(start, gpu_environment(), device_lists());
  EXPECT_EQ(model.control("max_speakers")->options[model.shown_option("max_speakers")].label, "2");
  EXPECT_THAT(model.change_set(), IsEmpty());
  EXPECT_EQ(model.collect().max_speakers, 12);
}

// The stored settings don't fit the machine: "cuda" with "float16" on a build without CUDA. The
// model corrects both by itself.
TEST(SettingsModelTest, WithoutGpuDevicePresetsToCpuAndOnlyCpuComputeTypesAreOffered) {
  Config start;
  start.device = "cuda";
  start.compute_type = "float16";
  start.crash_reports_enabled = true;
  SettingsEnvironment env = gpu_environment();
  env.gpu_kind = "none";
  env.is_cuda_build = false;
  SettingsModel model(start, env, {});
  // No edit was made. The two corrections count as changes, so a Save would write them.
  EXPECT_THAT(model.change_set(), ElementsAre("compute_type", "device"));
  EXPECT_EQ(model.collect().device, "cpu");
  EXPECT_EQ(model.collect().compute_type, "int8");
  ASSERT_EQ(model.control("device")->options.size(), 1u);
  EXPECT_EQ(model.control("device")->options[0].label, "CPU (GPU недоступна: сборка без CUDA)");
  // Looks for "float16" anywhere in the value, so a combined name that contains it fails as well
  // as the plain one.
  for (const auto& o : model.control("compute_type")->options)
    EXPECT_EQ(o.value.get<std::string>().find("float16"), std::string::npos);
  // No diarization without a GPU: the page has no controls and the flag is off.
  EXPECT_EQ(model.control("diarization_enabled"), nullptr);
}

// A check box has no third state, so consent that was never asked for is collected as false and
// appears as a change without any edit. For this reason tests that compare whole change sets store
// an explicit consent first.
TEST(SettingsModelTest, AbsentCrashConsentIsSavedAsFalse) {
  SettingsModel model(Config{}, gpu_environment(), {});
  EXPECT_THAT(model.change_set(), ElementsAre("crash_reports_enabled"));
  EXPECT_EQ(model.collect().crash_reports_enabled, std::optional<bool>(false));
}

TEST(SettingsModelTest, ForeignDeviceTokenIsKeptUnlessAnotherDeviceIsChosen) {
  Config start;
  start.crash_reports_enabled = false;
  // Picks a platform other than the running one: the Mac token on Windows, the Windows token
  // everywhere else. The stored token is therefore foreign wherever the test runs.
  start.set_audio_device(5, TOKEN_PLATFORM_WIN == current_token_platform() ? TOKEN_PLATFORM_MAC : TOKEN_PLATFORM_WIN);
  SettingsModel model(start, gpu_environment(), device_lists());
  // An unrelated edit, so that collect() has a real change to apply while the device token must
  // come through as it was.
  ASSERT_TRUE(model.set_value("hotkey", "win+ctrl").ok());
  EXPECT_EQ(model.collect().audio_input_token, start.audio_input_token);
  EXPECT_THAT(model.change_set(), ElementsAre("hotkey"));
}

// The first description belongs to the default backend, before any edit. The second is read after
// set_value(), so a text fixed when the model was built would fail.
TEST(SettingsModelTest, DropdownDescriptionFollowsTheSelection) {
  Config start;
  SettingsModel model(start, gpu_environment(), {});
  EXPECT_THAT(model.description("asr_backend"), testing::StartsWith("GPU: Whisper turbo на всё."));
  ASSERT_TRUE(model.set_value("gigaam_model", "v2-ctc").ok());
  EXPECT_EQ(model.description("gigaam_model"), "Старая v2 CTC. Только для A/B сравнения.");
  // Two slider formats: a real value shows two decimals, an integer value shows none.
  EXPECT_EQ(model.slider_label("wakeword_gain"), "15.00");
  EXPECT_EQ(model.slider_label("max_duration_sec"), "120");
}

// The warning depends on which output is in effect: the one chosen in the window, or else the
// system default.
TEST(SettingsModelTest, LoudspeakerWarningFollowsTheOutputDevices) {
  SettingsCallbacks only_headphones;
  only_headphones.output_devices = [] { return std::vector<SettingsOutputDevice>{{"hp", "Headset", true, true}}; };
  EXPECT_FALSE(SettingsModel(Config{}, gpu_environment(), only_headphones).loudspeaker_warning());
  // Speakers exist and the default output is speakers.
  EXPECT_TRUE(SettingsModel(Config{}, gpu_environment(), device_lists()).loudspeaker_warning());
  // The same two devices as in device_lists(), but the headset is the default. There is no warning
  // until the user picks "spk", which shows that the choice wins over the default.
  SettingsCallbacks default_headset;
  default_headset.output_devices = [] {
    return std::vector<SettingsOutputDevice>{{"spk", "Speakers", false, false}, {"hp", "Headset", true, true}};
  };
  SettingsModel model(Config{}, gpu_environment(), default_headset);
  EXPECT_FALSE(model.loudspeaker_warning());
  ASSERT_TRUE(model.set_value("system_audio_device", "spk").ok());
  EXPECT_TRUE(model.loudspeaker_warning());
}

TEST(SettingsModelTest, FailingDeviceListsLeaveOnlyTheDefaultEntry) {
  SettingsCallbacks failing;
  // The return type has to be written out. A lambda that only throws is deduced to return void and
  // would not convert to the callback's type.
  failing.input_devices = []() -> std::vector<SettingsInputDevice> { throw std::runtime_error("no library"); };
  failing.output_devices = []() -> std::vector<SettingsOutputDevice> { throw std::runtime_error("no server"); };
  // Stands before the model so that messages logged while the model is being built are caught.
  test::LogCapture log("settings");
  SettingsModel model(Config{}, gpu_environment(), failing);
  // Fatal, because the next line reads the first option. The single entry left is the default one,
  // so the window stays usable without a device list.
  ASSERT_EQ(model.control("audio_device")->options.size(), 1u);
  EXPECT_EQ(model.control("audio_device")->options[0].label, "По умолчанию");
  EXPECT_EQ(model.control("system_audio_device")->options.size(), 1u);
  EXPECT_TRUE(log.contains("Failed to enumerate audio devices: no library"));
  // The second message shows that a failure of the input list doesn't keep the output list from
  // being tried.
  EXPECT_TRUE(log.contains("Failed to enumerate output devices: no server"));
}

// Save and Cancel against a real file, with the store's own commit.
class SettingsSaveTest : public testing::Test {
 protected:
  // Writes a real file with consent already stored, so a model opened on it starts with an empty
  // change set, and then loads the store from that file. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    path_ = dir_ / "config.json";
    Config start;
    start.crash_reports_enabled = true;
    ASSERT_TRUE(start.save(path_));
    store_ = ConfigStore::load(path_);
  }
  // Builds the commit that save() and reset() receive. It takes only the fields named in `changes`
  // from the window's record and lays them over the store's current one. If the window changed
  // "hotkey" while the store's language became "en", the result has both. The returned bool tells
  // the model whether the file was written.
  SettingsCommit commit() {
    return [this](const Config& record, const std::vector<std::string>& changes) {
      ++commits_;
      const auto fields = record.to_json();
      store_->update([&](Config& c) {
        // Starts from the store's live record, not from the snapshot the window was opened with.
        // Starting from the snapshot would undo whatever changed in the meantime.
        auto merged = c.to_json();
        for (const auto& name : changes) {
          // The two device fields are stored as tokens under other JSON names, so their change
          // names have to be mapped. The remaining names match their JSON keys.
          if (name == "audio_device") merged["audio_input_token"] = fields["audio_input_token"];
          else if (name == "system_audio_device") merged["system_audio_device_token"] = fields["system_audio_device_token"];
          else merged[name] = fields[name];
        }
        c = Config::from_json(merged);
      });
      return store_->save();
    };
  }
  // Adds a save callback that keeps each change set it is given, so tests can check both how often
  // it ran and with what.
  SettingsCallbacks recording_callbacks() {
    SettingsCallbacks cb = device_lists();
    cb.save = [this](const std::vector<std::string>& changes) { saved_.push_back(changes); };
    return cb;
  }

  // Declared first and therefore destroyed last: the store goes away before the directory holding
  // its file.
  test::TempDir dir_;
  fs::path path_;
  std::unique_ptr<ConfigStore> store_;
  // Counts calls of the commit, while saved_ counts calls of the save callback. A save without
  // changes must leave both alone.
  int commits_ = 0;
  std::vector<std::vector<std::string>> saved_;
};

// The inner scope destroys the model before the checks, so a write made by its destructor would be
// noticed too.
TEST_F(SettingsSaveTest, CancelLeavesTheFileUntouched) {
  const std::string before = test::read_text(path_);
  {
    SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
    ASSERT_TRUE(model.set_value("hotkey", "ctrl+space").ok());
    ASSERT_TRUE(model.set_value("audio_device", 3).ok());
    // Cancel: the model goes away without save().
  }
  EXPECT_EQ(test::read_text(path_), before);
  EXPECT_EQ(store_->snapshot().hotkey, "shift+shift");
  EXPECT_THAT(saved_, IsEmpty());
}

// Follows the full path of a save: commit to the store and file, then the callback, then the
// outcome.
TEST_F(SettingsSaveTest, SaveWritesTheChangesAndHandsTheChangeSetOver) {
  SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
  ASSERT_TRUE(model.set_value("hotkey", "ctrl+space").ok());
  ASSERT_TRUE(model.set_value("audio_device", 3).ok());
  const SettingsSaveOutcome out = model.save(commit());
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.wrote);
  EXPECT_TRUE(out.box_title.empty());
  // The hotkey was edited first, yet the device comes first: the list is in alphabetical order,
  // not in the order of the edits.
  EXPECT_THAT(out.changes, ElementsAre("audio_device", "hotkey"));
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0], out.changes);
  const Config on_disk = Config::load(path_);
  EXPECT_EQ(on_disk.hotkey, "ctrl+space");
  EXPECT_EQ(on_disk.audio_device(), 3);
  // The store in memory and the file must agree, or the next window would open with other values
  // than those on disk.
  EXPECT_EQ(store_->snapshot(), on_disk);
}

// The first block makes one real save. After it, each new window starts from the stored record,
// finds no difference and must not call the commit at all.
TEST_F(SettingsSaveTest, SavingTwiceWithoutEditsWritesNothingNew) {
  {
    SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
    ASSERT_TRUE(model.set_value("language_mode", "ru").ok() == false);  // not in the window
    ASSERT_TRUE(model.set_value("notifications", false).ok());
    model.save(commit());
  }
  const std::string after_first = test::read_text(path_);
  // The text alone would not reveal a rewrite with the same content, so the modification time is
  // compared as well.
  const auto written_at = fs::last_write_time(path_);
  for (int i = 0; i < 2; ++i) {
    SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
    const SettingsSaveOutcome out = model.save(commit());
    EXPECT_TRUE(out.close);
    EXPECT_FALSE(out.wrote);
    EXPECT_THAT(out.changes, IsEmpty());
  }
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_EQ(test::read_text(path_), after_first);
  EXPECT_EQ(fs::last_write_time(path_), written_at);
}

TEST_F(SettingsSaveTest, ConcurrentTrayChangeSurvivesTheWindowsSave) {
  // The snapshot is taken before the tray's change, so the window's record still carries the old
  // language. It must not reach the file, because only "hotkey" is in the change set handed to
  // commit().
  SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
  // The tray changes the language while the window is open.
  store_->update_and_save([](Config& c) { c.language_mode = "en"; });
  ASSERT_TRUE(model.set_value("hotkey", "win+shift").ok());
  model.save(commit());
  const Config on_disk = Config::load(path_);
  EXPECT_EQ(on_disk.language_mode, "en");
  EXPECT_EQ(on_disk.hotkey, "win+shift");
}

TEST_F(SettingsSaveTest, FailedWriteKeepsTheWindowOpenAndCallsNothing) {
  SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
  ASSERT_TRUE(model.set_value("hotkey", "win+shift").ok());
  // A commit that always fails stands in for an unwritable file. The window must stay open with
  // its edits, and the save callback must not run, since nothing was stored.
  const SettingsSaveOutcome out = model.save([](const Config&, const std::vector<std::string>&) { return false; });
  EXPECT_FALSE(out.close);
  EXPECT_EQ(out.box_text, "Не удалось сохранить config.json");
  EXPECT_THAT(saved_, IsEmpty());
}

// The callback runs after the commit, so when it throws the new hotkey is already in the file. The
// window therefore closes and the message speaks of applying the settings, not of saving them.
TEST_F(SettingsSaveTest, FailingSaveCallbackStillClosesWithAMessage) {
  SettingsCallbacks cb;
  cb.save = [](const std::vector<std::string>&) { throw std::runtime_error("apply failed"); };
  SettingsModel model(store_->snapshot(), gpu_environment(), cb);
  ASSERT_TRUE(model.set_value("hotkey", "win+shift").ok());
  const SettingsSaveOutcome out = model.save(commit());
  EXPECT_TRUE(out.close);
  EXPECT_EQ(out.box_title, "Ошибка применения настроек");
  EXPECT_EQ(Config::load(path_).hotkey, "win+shift");
}

TEST_F(SettingsSaveTest, ResetWritesDefaultsAndReportsEveryField) {
  // Gives the store a value that differs from the default, so the reset has something to undo.
  store_->update_and_save([](Config& c) { c.hotkey = "win+ctrl"; });
  SettingsModel model(store_->snapshot(), gpu_environment(), recording_callbacks());
  const SettingsSaveOutcome out = model.reset(commit());
  EXPECT_TRUE(out.close);
  EXPECT_EQ(out.box_text, "Настройки сброшены. Откройте окно ещё раз чтобы увидеть.");
  // Compares the whole record, so the consent stored by SetUp must be gone too.
  EXPECT_EQ(Config::load(path_), Config{});
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_THAT(saved_[0], testing::Contains("hotkey"));
  // The device was at its default already and is still reported: a reset does not limit its list
  // to fields that differ.
  EXPECT_THAT(saved_[0], testing::Contains("audio_device"));
}

TEST(SettingsUpdateAreaTest, MissingAndFailingCallbacksCountAsFalse) {
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(SettingsModel(Config{}, gpu_environment(), {}).update_area(), (UpdateAreaState{"", false, false, true}));
  SettingsCallbacks cb;
  bool downloadable = false;
  cb.update_status = [] { return std::string("Доступна 2.0"); };
  // Captured by reference, so flipping the variable later changes the answer. The second
  // update_area() call sees it because the callbacks are asked again each time.
  cb.update_downloadable = [&] { return downloadable; };
  cb.update_ready = []() -> bool { throw std::runtime_error("broken"); };
  SettingsModel model(Config{}, gpu_environment(), cb);
  EXPECT_EQ(model.update_area(), (UpdateAreaState{"Доступна 2.0", false, false, true}));
  downloadable = true;
  EXPECT_EQ(model.update_area(), (UpdateAreaState{"Доступна 2.0", false, true, false}));
}

TEST(SettingsUpdateAreaTest, ButtonsWithoutCallbacksSayTheyAreUnavailable) {
  SettingsModel model(Config{}, gpu_environment(), {});
  EXPECT_EQ(model.check_updates_clicked().second, "Проверка обновлений недоступна в этой сборке.");
  EXPECT_TRUE(model.download_update_clicked().first.empty());
  bool asked = false;
  // The confirmation records that it was asked and would agree. Without an apply callback the
  // method must answer before asking.
  EXPECT_EQ(model.apply_update_clicked([&] { return asked = true; }).second,
            "Применение обновлений недоступно в этой сборке.");
  EXPECT_FALSE(asked);
  EXPECT_EQ(model.version(), "?");
}

TEST(SettingsReportTest, WithoutReporterNothingIsSentAndNoSuccessIsShown) {
  SettingsModel model(Config{}, gpu_environment(), {});
  EXPECT_FALSE(model.reporting_available());
  // Agreeing to the consent question doesn't help without a reporter: the text must say that
  // sending is unavailable.
  const StatusText s = model.test_send([] { return true; });
  EXPECT_EQ(s.text, "Отправка отчётов недоступна в этой сборке.");
  std::string box;
  // Blank text is reported through the box pointer instead of the returned status.
  model.send_feedback("", "   ", [] { return true; }, &box);
  EXPECT_EQ(box, "Введите текст сообщения.");
}

TEST(SettingsReportTest, ConsentStepThenFeedbackIsCapturedWithItsTags) {
  test::TempDir queue;
  std::vector<std::map<std::string, std::string>> events;
  std::vector<bool> enabled;
  SettingsCallbacks cb;
  cb.capture_message = [&](const std::string& text, const std::string& level,
                           const std::map<std::string, std::string>& tags) {
    // Copies the tags and adds text and level under two more keys, so one map holds the whole
    // event.
    auto e = tags;
    e["text"] = text;
    e["level"] = level;
    events.push_back(e);
  };
  // Flushing does nothing here, so the outcome depends only on what lies in the queue directory.
  cb.flush_reports = [](double) {};
  cb.set_crash_reports_enabled = [&](bool on) { enabled.push_back(on); };
  cb.report_queue_dir = [&] { return queue.path(); };
  Config start;
  // With consent off, the first attempt has to ask. Declining must stop it before anything is
  // captured.
  start.crash_reports_enabled = false;
  SettingsModel model(start, gpu_environment(), cb);

  EXPECT_EQ(model.send_feedback("a@b", "hello", [] { return false; }).text, "Отменено: отправка отчётов выключена.");
  EXPECT_THAT(events, IsEmpty());

  // The blank contact is sent as "(none)". The agreement also switches reporting on, once, before
  // the message is captured as feedback.
  EXPECT_EQ(model.send_feedback("  ", "hello", [] { return true; }).text, "Отправлено. Спасибо!");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "feedback");
  EXPECT_EQ(events[0]["contact"], "(none)");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_THAT(enabled, ElementsAre(true));
  // Consent given here is in the record Save would store.
  EXPECT_EQ(model.collect().crash_reports_enabled, std::optional<bool>(true));

  // No confirmation is needed any more, as consent was given above, so a null one will do. The
  // empty queue counts as delivered.
  EXPECT_EQ(model.test_send(nullptr).text, "Протокол отправлен успешно.");
  // A file left in the queue stands for an event that could not be delivered, which turns the same
  // call's answer into the "saved for later" text.
  test::write_text(queue / "event-1.json.gz", "x");
  EXPECT_EQ(model.test_send(nullptr).text, "Сервер недоступен — событие сохранено и будет отправлено позже автоматически.");
  EXPECT_THAT(events.back()["text"], testing::StartsWith("Settings -> diagnostics test send @ "));
}

// A field found in both lists would be treated as applied at once and as needing a restart.
TEST(SettingsFieldListsTest, HotReloadAndRestartListsDoNotOverlap) {
  for (const auto& f : HOT_RELOAD_FIELDS)
    EXPECT_EQ(std::count(RESTART_FIELDS.begin(), RESTART_FIELDS.end(), f), 0) << f;
}

}  // namespace
}  // namespace delvanook
