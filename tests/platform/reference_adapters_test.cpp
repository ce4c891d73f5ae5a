/*
 * Checks the in-memory reference adapters directly, without the registry. Each test makes its own
 * objects, calls them and reads back what they recorded or counted, so no state is shared between
 * tests. The adapters answer with fixed or preset values, and the update applier reports a restart
 * by throwing an exception, which lets the test process carry on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/reference/reference_pack.h"

namespace delvanook::reference {
namespace {

// An empty text is a normal insertion: it returns true and takes its own place in the log.
TEST(ReferenceInserterTest, RecordsEveryTextIncludingEmptyAndResets) {
  InMemoryInserter inserter;
  EXPECT_TRUE(inserter.insert("привет"));
  EXPECT_TRUE(inserter.insert(""));
  EXPECT_TRUE(inserter.insert("second line\n"));
  EXPECT_EQ(inserter.inserted_log(), (std::vector<std::string>{"привет", "", "second line\n"}));

  EXPECT_EQ(inserter.request_permission(), PermissionStatus::NOT_APPLICABLE);
  EXPECT_EQ(inserter.request_permission(), PermissionStatus::NOT_APPLICABLE);
  // Requests are counted even though permission does not apply to this adapter.
  EXPECT_EQ(inserter.permission_requests(), 2);

  inserter.reset();
  EXPECT_TRUE(inserter.inserted_log().empty());
  EXPECT_EQ(inserter.permission_requests(), 0);
}

TEST(ReferenceInserterTest, DescribesItselfAndKeepsTheRestoreFlag) {
  InMemoryInserter inserter;
  EXPECT_EQ(inserter.capabilities(),
            (InserterCaps{
                .auto_paste = true, .needs_permission = false, .paste_modifier_label = "(fake)"}));
  EXPECT_TRUE(inserter.restore_clipboard());
  inserter.set_restore_clipboard(false);
  EXPECT_FALSE(inserter.restore_clipboard());
}

TEST(ReferenceAutostartTest, FlagFollowsEnableAndDisableIdempotently) {
  FakeAutostart autostart;
  EXPECT_FALSE(autostart.is_enabled());
  // Disabling what is already off still reports success, as does enabling twice further down. The
  // result tells that the wanted state holds, not that it changed.
  EXPECT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(FakeAutostart(true).is_enabled());
  EXPECT_EQ(autostart.describe(), "<fake in-memory autostart>");
}

// The counter and the callbacks are separate: each trigger() is counted, but a callback runs just
// while one is stored.
TEST(ReferenceHotplugTest, TriggerCountsAndCallsTheLatestCallback) {
  ManualHotplug hotplug;
  hotplug.trigger();  // nothing stored yet
  int first = 0;
  int second = 0;
  hotplug.start([&] { ++first; });
  hotplug.trigger();
  // A second start() replaces the stored callback instead of adding to it, so `first` stays at 1.
  hotplug.start([&] { ++second; });
  hotplug.trigger();
  hotplug.trigger();
  hotplug.stop();
  hotplug.trigger();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // One trigger before any start, one for the first callback, two for the second and one after
  // stop() make five, of which three reached a callback.
  EXPECT_EQ(hotplug.trigger_count(), 5);
  EXPECT_FALSE(hotplug.is_watching());
}

TEST(ReferenceHotplugTest, CallbackMayStopTheMonitor) {
  ManualHotplug hotplug;
  int calls = 0;
  hotplug.start([&] {
    ++calls;
    // Stops the monitor from inside its own callback. trigger() must therefore cope with the
    // stored callback being dropped while it runs; holding a plain mutex during the call would
    // deadlock if stop() took the same one.
    hotplug.stop();
  });
  hotplug.trigger();
  hotplug.trigger();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hotplug.trigger_count(), 2);
}

TEST(ReferenceSmallAdaptersTest, FixedAnswers) {
  EXPECT_EQ(FixedHardwareId().read_machine_seed(), "fake-machine-seed-0123456789abcdef");
  EXPECT_EQ(FixedHardwareId("other").read_machine_seed(), "other");

  FixedLocale locale;
  EXPECT_EQ(locale.ui_language(), "en-US");
  locale.set("ru-RU");
  EXPECT_EQ(locale.ui_language(), "ru-RU");
  // An empty language is kept as it is and does not bring back the default "en-US".
  locale.set("");
  EXPECT_EQ(locale.ui_language(), "");

  NoopConsole console;
  console.attach_parent_console();
  console.attach_parent_console();
  EXPECT_EQ(console.attach_calls(), 2);
}

// A release at depth 0 changes nothing, so the depth does not go below zero, and the peak keeps
// the highest depth reached. "--+" ends at 1, not -1. "+---+-" goes 1, 0, 0, 0, 1, 0 and so ends
// at depth 0 with peak 1.
TEST(ReferencePowerTest, DepthAndPeakFollowTheCallSequence) {
  // '+' acquires, '-' releases.
  struct Case {
    std::string calls;
    int depth;
    int peak;
  };
  const Case cases[] = {
      {"", 0, 0},    {"-", 0, 0},    {"--+", 1, 1},     {"+", 1, 1},       {"++-", 1, 2},
      {"+--", 0, 1}, {"+--+", 1, 1}, {"++--+++", 3, 3}, {"+++---+", 1, 3}, {"+---+-", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("calls: '" + c.calls + "'");
    NoopPower power;
    for (char call : c.calls) {
      if (call == '+')
        power.acquire_high_perf();
      else
        power.release_high_perf();
    }
    EXPECT_EQ(power.depth(), c.depth);
    EXPECT_EQ(power.peak_depth(), c.peak);
  }
}

TEST(ReferenceDialogTest, QueuedAnswersComeFirstThenTheDefault) {
  RecordingDialog dialog;
  // The empty optional is a queued answer like any other. It must be returned for the second
  // question and not be taken for an exhausted queue.
  dialog.set_next_answers({true, std::nullopt});
  EXPECT_EQ(dialog.ask_yes_no("T1", "M1"), std::optional<bool>(true));
  EXPECT_EQ(dialog.ask_yes_no("T2", "M2"), std::nullopt);
  EXPECT_EQ(dialog.ask_yes_no("T3", "M3"), std::optional<bool>(true));  // default_answer
  EXPECT_TRUE(dialog.next_answers().empty());
  EXPECT_EQ(dialog.questions(), (std::vector<std::pair<std::string, std::string>>{
                                    {"T1", "M1"}, {"T2", "M2"}, {"T3", "M3"}}));
}

TEST(ReferenceDialogTest, DefaultAnswerCanBeChangedIncludingToAbsent) {
  RecordingDialog dialog;
  // The pushed answer is used up by the first question, so the second one shows the default,
  // including a default of "no answer".
  for (std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    dialog.set_default_answer(answer);
    dialog.push_answer(true);
    EXPECT_EQ(dialog.ask_yes_no("t", "m"), std::optional<bool>(true));
    EXPECT_EQ(dialog.ask_yes_no("t", "m"), answer);
  }
}

TEST(ReferenceDialogTest, RecordsPanelsAndResets) {
  RecordingDialog dialog;
  EXPECT_TRUE(dialog.open_system_settings_panel(SettingsPanel::ACCESSIBILITY));
  EXPECT_TRUE(dialog.open_system_settings_panel(SettingsPanel::MICROPHONE));
  EXPECT_EQ(dialog.opened_panels(),
            (std::vector<SettingsPanel>{SettingsPanel::ACCESSIBILITY, SettingsPanel::MICROPHONE}));

  dialog.ask_yes_no("t", "m");
  dialog.push_answer(false);
  // Changed away from its initial value so that the check after reset() can tell whether the
  // default is restored to true and not merely left alone.
  dialog.set_default_answer(std::nullopt);
  dialog.reset();
  EXPECT_TRUE(dialog.questions().empty());
  EXPECT_TRUE(dialog.next_answers().empty());
  EXPECT_TRUE(dialog.opened_panels().empty());
  EXPECT_EQ(dialog.default_answer(), std::optional<bool>(true));
}

// The version is the file name without its last extension, and the staged path is the parent
// directory. "DelvaNook-2.0.0.tar.gz" thus gives "DelvaNook-2.0.0.tar". A trailing slash is
// ignored, a bare file name gives "." as the directory, and an empty path gives the fixed version
// "fake-version".
TEST(ReferenceUpdateApplierTest, StageDerivesVersionAndDirectoryFromTheName) {
  struct Case {
    std::string downloaded;
    std::string version;
    std::string staged_path;
  };
  const Case cases[] = {
      {"/tmp/x/1.4.0.zip", "1.4.0", "/tmp/x"},
      {"/tmp/x/DelvaNook-2.0.0.tar.gz", "DelvaNook-2.0.0.tar", "/tmp/x"},
      {"/tmp/x/1.4.0", "1.4", "/tmp/x"},  // only the last extension goes
      {"/tmp/x/1.4.0.zip/", "1.4.0", "/tmp/x"},
      {"1.4.0.zip", "1.4.0", "."},
      {"", "fake-version", "."},
  };
  NoopUpdateApplier applier;
  std::vector<std::pair<std::filesystem::path, StagedUpdate>> expected_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.downloaded);
    const StagedUpdate expected{.new_version = c.version, .staged_path = c.staged_path};
    EXPECT_EQ(applier.stage(c.downloaded), expected);
    // The log keeps the path as it was passed, with a trailing slash if it had one, next to the
    // result.
    expected_log.emplace_back(c.downloaded, expected);
  }
  EXPECT_EQ(applier.staged(), expected_log);
  EXPECT_TRUE(applier.swap_calls().empty());
}

TEST(ReferenceUpdateApplierTest, SwapRecordsAndThrowsInsteadOfRestarting) {
  NoopUpdateApplier applier;
  const StagedUpdate staged = applier.stage("/tmp/x/1.4.0.zip");
  try {
    applier.swap_and_restart(staged);
  } catch (const NoopUpdateApplierRestarted& e) {
    EXPECT_STREQ(e.what(), "fake updater: would have restarted into 1.4.0");
  }
  // The call is recorded before the exception leaves, so it can be checked after the catch.
  EXPECT_EQ(applier.swap_calls(), std::vector<StagedUpdate>{staged});

  // Called through the interface, the swap must reach the same override. The update passed next
  // was not staged by this applier, which it accepts and records all the same.
  UpdateApplier& port = applier;
  EXPECT_THROW(port.swap_and_restart(StagedUpdate{"9.9", "/nowhere"}), NoopUpdateApplierRestarted);
  EXPECT_EQ(applier.swap_calls().size(), 2u);

  applier.reset();
  EXPECT_TRUE(applier.staged().empty());
  EXPECT_TRUE(applier.swap_calls().empty());
}

}  // namespace
}  // namespace delvanook::reference
