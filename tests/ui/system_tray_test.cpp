/*
 * Drives a real tray object without a desktop user: tests trigger menu items by their path of
 * texts, push states and settings in, and read the menu, tooltip and counters back. The fixture's
 * callbacks and services write to one shared record and also read from it, so a test can change
 * the device list or make it fail while the tray lives. Two directions are kept apart: a menu
 * action updates the tray and calls back, while a settings update changes the tray silently. State
 * order matters in several tests, because errors, progress and device changes are handled
 * according to the state the tray is in or was in before.
 */
#include "ui/system_tray.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include "core/i18n/i18n.h"

namespace delvanook {
namespace {

// What the tray did, and what it is told about devices. `calls` keeps the order of the callbacks,
// so tests compare it as a whole.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<std::string> reports;
  // The second name has 51 characters, one more than the 50 a menu text comes out with: 47 letters
  // and three dots.
  std::vector<TrayInputDevice> devices{{3, "Built-in Microphone"}, {5, std::string(51, 'U')}};
  bool devices_fail = false;
  int refreshes = 0;
};

class SystemTrayTest : public testing::Test {
 protected:
  // The language is set globally, and the expected texts are the English ones, so it is set again
  // before each test.
  void SetUp() override { set_language("en"); }
  // Replaced menus are deleted later; let that happen before the next test.
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Builds a tray whose lambdas point into the fixture, so changes to `rec` after this call still
  // reach it. The meeting callback is left unset and the settings callback throws, both on purpose
  // for the menu action test.
  std::unique_ptr<SystemTray> make(TrayValues initial = {}) {
    TrayCallbacks cb;
    cb.on_language_change = [this](const std::string& mode) { rec.calls.push_back("language " + mode); };
    cb.on_audio_device_change = [this](std::optional<int> d) {
      rec.calls.push_back("device " + (d ? std::to_string(*d) : std::string("default")));
    };
    cb.on_asr_backend_change = [this](const std::string& b) { rec.calls.push_back("backend " + b); };
    cb.on_wakeword_toggle = [this](bool on) { rec.calls.push_back(on ? "wakeword on" : "wakeword off"); };
    cb.on_exit = [this] { rec.calls.push_back("exit"); };
    cb.on_settings_open = [] { throw std::runtime_error("no window"); };
    cb.on_audio_devices_changed = [this] { rec.calls.push_back("devices changed"); };
    TrayServices services;
    services.list_input_devices = [this] {
      if (rec.devices_fail) throw std::runtime_error("library down");
      return rec.devices;
    };
    services.refresh_devices = [this] { ++rec.refreshes; };
    services.report_error = [this](const std::string& m) { rec.reports.push_back(m); };
    auto tray = std::make_unique<SystemTray>(std::move(cb), std::move(initial), std::move(services));
    tray->create_icon();
    return tray;
  }

  static std::vector<std::string> texts(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "---" : e.text);
    return out;
  }

  // Returns a copy, so callers may search a temporary menu and bind the result to a reference. A
  // missing text throws, which fails the test at once instead of comparing with an empty entry.
  static TrayMenuEntry find(const std::vector<TrayMenuEntry>& entries, const std::string& text) {
    for (const auto& e : entries)
      if (e.text == text) return e;
    throw std::runtime_error("no menu entry " + text);
  }

  // Joins the texts of all checked children with "|". In a menu that allows one choice, a second
  // mark would give "Russian|English" and fail the comparison.
  static std::string checked(const TrayMenuEntry& submenu) {
    std::string out;
    for (const auto& e : submenu.children)
      if (e.checked) out += (out.empty() ? "" : "|") + e.text;
    return out;
  }

  Recorded rec;
};

TEST_F(SystemTrayTest, MenuStructure) {
  TrayValues initial;
  initial.language = "ru+en";
  // Refers to the device by its index 5, not by its place in the list. The long, shortened entry
  // must carry the mark.
  initial.audio_device = 5;
  initial.asr_backend = "gigaam";
  initial.wakeword = true;
  auto tray = make(initial);
  const auto menu = tray->menu_entries();
  EXPECT_EQ(texts(menu), (std::vector<std::string>{
                             "Status: Loading model...", "---", "Language", "Audio Device", "ASR Backend",
                             "Wake Word (voice activation)", "Meeting recording (continuous)", "Manage voices…",
                             "Transcribe file...", "Send bug report…", "---", "Settings...", "---", "Exit"}));
  // The status line is for reading only and must not be clickable.
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(texts(find(menu, "Language").children),
            (std::vector<std::string>{"Auto-detect", "Russian", "English", "RU + EN", "RU -> EN (translate)"}));
  EXPECT_EQ(checked(find(menu, "Language")), "RU + EN");
  EXPECT_EQ(texts(find(menu, "Audio Device").children),
            (std::vector<std::string>{"Default device", "Built-in Microphone", std::string(47, 'U') + "..."}));
  EXPECT_EQ(checked(find(menu, "Audio Device")), std::string(47, 'U') + "...");
  EXPECT_EQ(checked(find(menu, "ASR Backend")), "GigaAM (Russian)");
  const auto& wake = find(menu, "Wake Word (voice activation)");
  EXPECT_TRUE(wake.checkable && wake.checked);
  const auto& meeting = find(menu, "Meeting recording (continuous)");
  EXPECT_TRUE(meeting.checkable);
  EXPECT_FALSE(meeting.checked);
}

TEST_F(SystemTrayTest, UnreadableDeviceListGivesOneDisabledItem) {
  // Set before make(), so that the first menu built already meets the failure.
  rec.devices_fail = true;
  auto tray = make();
  const auto& audio = find(tray->menu_entries(), "Audio Device");
  ASSERT_EQ(audio.children.size(), 1u);
  EXPECT_EQ(audio.children[0].text, "Error loading devices");
  EXPECT_FALSE(audio.children[0].enabled);
}

TEST_F(SystemTrayTest, MenuActionsUpdateTheTrayAndCallBack) {
  auto tray = make();
  ASSERT_TRUE(tray->trigger_menu_item({"Language", "Russian"}));
  ASSERT_TRUE(tray->trigger_menu_item({"Audio Device", "Built-in Microphone"}));
  ASSERT_TRUE(tray->trigger_menu_item({"Audio Device", "Default device"}));
  ASSERT_TRUE(tray->trigger_menu_item({"ASR Backend", "Hybrid (GigaAM+Whisper)"}));
  ASSERT_TRUE(tray->trigger_menu_item({"Wake Word (voice activation)"}));
  // No callback for the meeting item in this tray: only the check mark changes.
  ASSERT_TRUE(tray->trigger_menu_item({"Meeting recording (continuous)"}));
  // A failing settings callback is logged, not thrown through Qt.
  ASSERT_TRUE(tray->trigger_menu_item({"Settings..."}));
  // Neither the meeting item nor the settings item leaves an entry: the first has no callback, the
  // second throws before recording anything.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"language ru", "device 3", "device default", "backend hybrid",
                                                 "wakeword on"}));
  const auto menu = tray->menu_entries();
  EXPECT_EQ(checked(find(menu, "Language")), "Russian");
  EXPECT_EQ(checked(find(menu, "Audio Device")), "Default device");
  EXPECT_EQ(checked(find(menu, "ASR Backend")), "Hybrid (GigaAM+Whisper)");
  EXPECT_TRUE(find(menu, "Meeting recording (continuous)").checked);
  EXPECT_TRUE(tray->values().meeting_active);
  // An unknown path is reported as false rather than ignored, which gives the assertions above
  // their meaning.
  EXPECT_FALSE(tray->trigger_menu_item({"Language", "Klingon"}));
}

TEST_F(SystemTrayTest, ExitCallsBackThenStops) {
  auto tray = make();
  ASSERT_TRUE(tray->trigger_menu_item({"Exit"}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"exit"}));
  // run() after stop() returns at once instead of entering the loop.
  bool setup_called = false;
  // The loop is never entered, so the setup function must not run either. If stopping were
  // forgotten, this call would block the test.
  tray->run([&] { setup_called = true; });
  EXPECT_FALSE(setup_called);
}

TEST_F(SystemTrayTest, StatesTooltipsAndCrashReports) {
  auto tray = make();
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Loading model...");
  tray->set_state(TrayState::ERROR, "first failure");
  tray->set_state(TrayState::ERROR, "second failure");
  // Two errors in a row make one report, for the first. The second only replaces the shown text.
  EXPECT_EQ(rec.reports, (std::vector<std::string>{"first failure"}));
  const std::string long_message(200, 'e');
  tray->set_state(TrayState::ERROR, long_message);
  // A long message is cut twice, at different lengths: 98 characters in the tooltip and 60 in the
  // menu's status line.
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Error: " + std::string(98, 'e'));
  EXPECT_EQ(tray->status_text(), "Error: " + std::string(60, 'e'));
  tray->set_state(TrayState::IDLE);
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Ready (LShift+RShift)");
  EXPECT_EQ(texts(tray->menu_entries())[0], "Status: Ready (LShift+RShift)");
  EXPECT_FALSE(tray->animating());
  tray->set_state(TrayState::RECORDING);
  EXPECT_TRUE(tray->animating());
  tray->set_state(TrayState::IDLE);
  EXPECT_FALSE(tray->animating());
  // After another state in between, an error counts as new. With "first failure" this makes two
  // reports, the middle ones having been swallowed.
  tray->set_state(TrayState::ERROR, "again");
  EXPECT_EQ(rec.reports.size(), 2u);
}

TEST_F(SystemTrayTest, FileProgressFollowsTheProcessingStateUntilTheNextState) {
  auto tray = make();
  tray->set_state(TrayState::PROCESSING);
  tray->set_progress(37);
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Transcribing... (37%)");
  EXPECT_EQ(texts(tray->menu_entries())[0], "Status: Transcribing... (37%)");
  tray->set_state(TrayState::IDLE);
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Ready (LShift+RShift)");
  // A report that arrives after the state moved on is not shown, nor carried into the next
  // processing state.
  tray->set_progress(80);
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Ready (LShift+RShift)");
  tray->set_state(TrayState::PROCESSING);
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Transcribing...");
  // An empty progress leaves the plain text, without a percentage.
  tray->set_progress(std::nullopt);
  EXPECT_EQ(texts(tray->menu_entries())[0], "Status: Transcribing...");
}

TEST_F(SystemTrayTest, HotplugDuringRecordingWaitsForIdle) {
  auto tray = make();
  tray->set_state(TrayState::IDLE);
  // Counted after the first IDLE, so that the checks below measure only what the hotplug causes.
  const int rebuilds = tray->menu_rebuilds();
  tray->set_state(TrayState::RECORDING);
  rec.devices.push_back({9, "USB Headset"});
  // Refreshing the device list is put off while recording. Neither the refresh nor the menu
  // rebuild may happen yet, although the list has changed.
  tray->on_audio_hotplug();
  EXPECT_EQ(rec.refreshes, 0);
  EXPECT_EQ(tray->menu_rebuilds(), rebuilds);
  tray->set_state(TrayState::PROCESSING);
  // Processing still holds the refresh back. Only the return to IDLE catches up, with one refresh,
  // one rebuild and one callback.
  EXPECT_EQ(rec.refreshes, 0);
  tray->set_state(TrayState::IDLE);
  EXPECT_EQ(rec.refreshes, 1);
  EXPECT_EQ(tray->menu_rebuilds(), rebuilds + 1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"devices changed"}));
  EXPECT_EQ(find(tray->menu_entries(), "Audio Device").children.back().text, "USB Headset");
  // The same list again changes nothing.
  tray->on_audio_hotplug();
  EXPECT_EQ(tray->menu_rebuilds(), rebuilds + 1);
}

TEST_F(SystemTrayTest, NotificationsFollowTheSwitch) {
  TrayValues initial;
  initial.notifications = false;
  auto tray = make(initial);
  tray->notify("title", "message");
  EXPECT_EQ(tray->notifications_shown(), 0);
  TraySettingsUpdate update;
  update.notifications = true;
  tray->update_settings(update);
  // The same call as before, now with the switch on. The counter goes from 0 to 1, so the earlier
  // notification was dropped, not queued.
  tray->notify("title", "message");
  EXPECT_EQ(tray->notifications_shown(), 1);
}

TEST_F(SystemTrayTest, UpdateSettingsCallsNoCallback) {
  auto tray = make();
  TraySettingsUpdate update;
  update.language = "en";
  // The field is an optional within an optional: an empty outer one means "leave the device
  // alone", an empty inner one means "use the default device".
  update.audio_device = std::optional<int>(3);
  update.asr_backend = "whisper";
  update.wakeword = true;
  update.hotkey = "ctrl+space";
  tray->update_settings(update);
  tray->update_meeting_state(true);
  // Settings pushed in from outside must not come back as user choices, or the change would be
  // applied a second time.
  EXPECT_TRUE(rec.calls.empty());
  const auto menu = tray->menu_entries();
  EXPECT_EQ(checked(find(menu, "Language")), "English");
  EXPECT_EQ(checked(find(menu, "Audio Device")), "Built-in Microphone");
  EXPECT_EQ(checked(find(menu, "ASR Backend")), "Whisper (multilingual)");
  EXPECT_TRUE(find(menu, "Meeting recording (continuous)").checked);
  tray->set_state(TrayState::IDLE);
  EXPECT_EQ(tray->tooltip(), "DelvaNook - Ready (Ctrl+Space)");
  // The device may go back to the default.
  TraySettingsUpdate back;
  // Sets the outer optional to an empty inner one. A plain std::nullopt would mean no change, and
  // the microphone would stay checked.
  back.audio_device = std::optional<int>();
  tray->update_settings(back);
  EXPECT_EQ(checked(find(tray->menu_entries(), "Audio Device")), "Default device");
}

}  // namespace
}  // namespace delvanook
