// The tray's meeting and voice-print commands over a fake microphone, loopback and dialogs.
#include "app/meetings/meeting_commands.h"

#include <gtest/gtest.h>

#include "core/diarization/voiceprint_store.h"
#include "core/meeting/meeting_harness.h"
#include "ports/loopback_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

class FakeTray final : public Tray {
 public:
  void run(SetupCallback) override {}
  void stop() override {}
  void set_state(TrayState, const std::string&) override {}
  void notify(const std::string&, const std::string& body) override {
    std::lock_guard lock(mutex);
    notes.push_back(body);
  }
  void update_meeting_state(bool active) override {
    std::lock_guard lock(mutex);
    meeting_states.push_back(active);
  }
  void update_settings(const TraySettingsUpdate&) override {}
  bool noted(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  }
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<bool> meeting_states;
};

class CountingLoopback final : public LoopbackCapture {
 public:
  std::string adapter_name() const override { return "CountingLoopback"; }
  std::vector<LoopbackDevice> list_devices() const override { return {}; }
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const override {
    ++checks;
    last_token = token;
    return {true, ""};
  }
  bool start(const std::optional<OpaqueDeviceToken>&, AudioCallback) override { return true; }
  void stop() override {}
  mutable int checks = 0;
  mutable std::optional<OpaqueDeviceToken> last_token;
};

class Dialogs final : public VoicePrintDialogs {
 public:
  void open_enroll(std::shared_ptr<VoicePrintStore>, ExtractEmbeddingFn, std::optional<int>,
                   std::filesystem::path) override {
    ++enrolls;
  }
  void open_speaker_list(std::shared_ptr<VoicePrintStore>) override { ++lists; }
  void open_correction(std::shared_ptr<VoicePrintStore>, std::filesystem::path dir,
                       std::function<void(const std::map<int, std::string>&)>) override {
    corrected = dir;
  }
  std::optional<std::filesystem::path> ask_save_json(const std::string& title, const std::string& name) override {
    titles.push_back(title);
    return file;
  }
  std::optional<std::filesystem::path> ask_open_json(const std::string& title) override {
    titles.push_back(title);
    return file;
  }
  void show_info(const std::string& title, const std::string& text) override { shown.push_back(title + "|" + text); }
  void show_error(const std::string& title, const std::string& text) override { shown.push_back(title + "|" + text); }
  int enrolls = 0, lists = 0;
  std::optional<std::filesystem::path> corrected, file;
  std::vector<std::string> titles, shown;
};

class MeetingCommandsTest : public testing::Test {
 protected:
  MeetingCommandsTest() { context.set_tray(&tray); }

  std::unique_ptr<MeetingCommands> make(bool with_speech = true) {
    MeetingCommandServices s;
    s.make_microphone = test::push_source_factory(mic);
    if (with_speech) {
      s.speech = [] {
        const auto f = test::synthetic_speech_functions();
        return MeetingSpeech{f.diarize, f.embed};
      };
    }
    s.dialogs = dialogs;
    s.loopback = loopback;
    s.voiceprints_db = dir / "vp.db";
    s.segment_minutes = 2.0 / 60.0;
    return std::make_unique<MeetingCommands>(context, std::move(s), dir.path());
  }

  test::TempDir dir;
  ConfigStore config;
  AppContext context{config};
  FakeTray tray;
  std::shared_ptr<test::PushSource::Channel> mic = std::make_shared<test::PushSource::Channel>();
  std::shared_ptr<CountingLoopback> loopback = std::make_shared<CountingLoopback>();
  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>();
  test::LogCapture log{"app"};
};

TEST_F(MeetingCommandsTest, AMeetingStartsStopsOnItsOwnThreadAndReportsItsTranscript) {
  auto commands = make();
  commands->on_meeting_toggle(false);
  EXPECT_TRUE(log.contains("No meeting running, ignoring stop"));
  commands->on_meeting_toggle(true);
  ASSERT_TRUE(commands->meeting_running()) << tray.notes.size();
  EXPECT_TRUE(tray.noted("Запись встречи начата: meeting-"));
  EXPECT_EQ(loopback->checks, 0) << "system audio is off: microphone only";
  commands->on_meeting_toggle(true);
  EXPECT_TRUE(log.contains("Meeting already running, ignoring start"));
  ASSERT_TRUE(mic->push(test::render({{0, 1.0}, {1, 1.5}, {0, 1.2}})));
  commands->on_meeting_toggle(false);
  EXPECT_TRUE(tray.noted("Завершение встречи… обработка сегментов"));
  context.threads.join_all();
  EXPECT_FALSE(commands->meeting_running());
  EXPECT_TRUE(tray.noted("Транскрипт встречи сохранён: "));
  EXPECT_EQ(tray.meeting_states, std::vector<bool>{false});
  EXPECT_TRUE(log.contains("Meeting transcript ready: "));
  EXPECT_TRUE(std::filesystem::exists(commands->meetings_dir()));
  // Without a recogniser every text is empty, yet the recorder ran with diarization.
  EXPECT_EQ(commands->meeting_transcribe(std::vector<float>(16000, 0.1f)), "");
}

TEST_F(MeetingCommandsTest, SystemAudioAsksForTheDefaultOutputAndFailuresTakeTheCheckMarkBack) {
  config.update([](Config& c) { c.capture_system_audio = true; });
  auto commands = make(false);
  commands->on_meeting_toggle(true);
  ASSERT_TRUE(commands->meeting_running());
  EXPECT_EQ(loopback->checks, 1);
  EXPECT_FALSE(loopback->last_token.has_value()) << "no device chosen: the default output";
  EXPECT_TRUE(log.contains("meeting: no whole-recording diarization; one speaker per segment"));
  commands->shutdown();
  EXPECT_FALSE(commands->meeting_running());

  mic->fail = true;
  commands->on_meeting_toggle(true);
  EXPECT_TRUE(log.contains("Failed to start meeting recorder: device busy"));
  EXPECT_EQ(tray.meeting_states, std::vector<bool>{false});
  EXPECT_FALSE(commands->meeting_running());
}

TEST_F(MeetingCommandsTest, VoiceCommandsOpenTheirDialogsOrSayWhyNot) {
  auto without_speech = make(false);
  without_speech->on_enroll_voice();
  EXPECT_TRUE(tray.noted("Диаризация не загружена — нужна для записи эмбеддинга"));
  EXPECT_EQ(dialogs->enrolls, 0);
  without_speech->on_voice_correct_last();
  EXPECT_TRUE(tray.noted("Нет завершённых встреч"));
  EXPECT_FALSE(dialogs->corrected.has_value());

  auto commands = make();
  commands->on_enroll_voice();
  commands->on_voice_list();
  EXPECT_EQ(dialogs->enrolls, 1);
  EXPECT_EQ(dialogs->lists, 1);
  std::filesystem::create_directories(commands->meetings_dir() / "meeting-20260101-000000Z");
  std::filesystem::create_directories(commands->meetings_dir() / "other");
  commands->on_voice_correct_last();
  EXPECT_EQ(dialogs->corrected, commands->meetings_dir() / "meeting-20260101-000000Z");

  // Export, then import of the same file: every voice merges.
  auto store = commands->get_voiceprint_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->enroll("Anna", {std::vector<float>(256, 0.5f)}).ok());
  dialogs->file = dir / "out.json";
  commands->on_voice_export();
  commands->on_voice_import();
  EXPECT_EQ(dialogs->titles, (std::vector<std::string>{"Экспорт голосовых отпечатков", "Импорт голосовых отпечатков"}));
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0], "Готово|Экспортировано 1 голосов в:\n" + (dir / "out.json").string());
  EXPECT_EQ(dialogs->shown[1], "Готово|Импорт завершён:\n  создано: 0\n  объединено: 1\n  пропущено: 0");
  dialogs->file.reset();
  commands->on_voice_export();
  EXPECT_EQ(dialogs->shown.size(), 2u) << "cancelled";
}

TEST_F(MeetingCommandsTest, AnUnavailableStoreIsReportedAndTriedAgain) {
  test::write_text(dir / "blocker", "a file where a directory should be");
  MeetingCommandServices s;
  s.voiceprints_db = dir / "blocker" / "vp.db";
  s.dialogs = dialogs;
  MeetingCommands commands(context, std::move(s), dir.path());
  commands.on_voice_list();
  EXPECT_TRUE(tray.noted("Хранилище голосов недоступно"));
  EXPECT_TRUE(log.contains("voiceprint store init failed: "));
  EXPECT_EQ(dialogs->lists, 0);
  std::filesystem::remove(dir / "blocker");
  commands.on_voice_list();
  EXPECT_EQ(dialogs->lists, 1);
}

}  // namespace
}  // namespace delvanook
