// The tray commands whose components are not in this build: each says so, and the meeting
// item does not stay checked for a recording that never started.
#include "app/unavailable_commands.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/support/app_fakes.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

// Only the meeting check mark leaves a trace; the other tray calls are swallowed, so a test that
// looks at meeting_states sees nothing else.
class MeetingTray final : public Tray {
 public:
  void run(SetupCallback) override {}
  void stop() override {}
  void set_state(TrayState, const std::string&) override {}
  void notify(const std::string&, const std::string&) override {}
  void update_meeting_state(bool active) override { meeting_states.push_back(active); }
  void update_settings(const TraySettingsUpdate&) override {}
  std::vector<bool> meeting_states;
};

class UnavailableCommandsTest : public testing::Test {
 protected:
  // The body runs after all members are built, so the context receives the address of a finished
  // tray even though the tray is declared below it.
  UnavailableCommandsTest() { context.set_tray(&tray); }
  // Declaration order counts: the context is built on the store and the commands on the context,
  // so moving one above what it uses would hand out an object not yet constructed.
  ConfigStore store;
  AppContext context{store};
  MeetingTray tray;
  UnavailableCommands commands{context};
  test::LogCapture log{"app"};
};

TEST_F(UnavailableCommandsTest, EachCommandSaysItIsNotAvailable) {
  struct Case {
    std::function<void(UnavailableCommands&)> run;
    const char* line;
  };
  // Wrapping the calls in lambdas lets commands with and without an argument run through one loop.
  const Case cases[] = {
      {[](UnavailableCommands& c) { c.on_meeting_toggle(false); }, "meeting recording: not available in this build yet"},
      {[](UnavailableCommands& c) { c.on_enroll_voice(); }, "voice enrolment: not available in this build yet"},
      {[](UnavailableCommands& c) { c.on_voice_list(); }, "voice list: not available in this build yet"},
      {[](UnavailableCommands& c) { c.on_voice_correct_last(); },
       "meeting speaker correction: not available in this build yet"},
      {[](UnavailableCommands& c) { c.on_voice_export(); }, "voice export: not available in this build yet"},
      {[](UnavailableCommands& c) { c.on_voice_import(); }, "voice import: not available in this build yet"},
      {[](UnavailableCommands& c) { c.on_transcribe_file(); }, "file transcription: not available in this build yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    c.run(commands);
    // The capture keeps lines from earlier rounds, but the seven texts differ, so an earlier
    // command cannot satisfy a later check.
    EXPECT_TRUE(log.contains(std::string("warning|") + c.line));
  }
}

TEST_F(UnavailableCommandsTest, MeetingCheckMarkIsTakenBackOnlyWhenItWasSet) {
  // Switching off sends nothing to the tray, while switching on sends exactly one false, which
  // undoes the mark the click had set.
  commands.on_meeting_toggle(false);
  EXPECT_TRUE(tray.meeting_states.empty());
  commands.on_meeting_toggle(true);
  EXPECT_EQ(tray.meeting_states, std::vector<bool>{false});
  // Without a tray the command still only logs.
  context.set_tray(nullptr);
  commands.on_meeting_toggle(true);
  // The size is still 1 from the earlier switch-on, which shows that the detached tray was not
  // called again.
  EXPECT_EQ(tray.meeting_states.size(), 1u);
}

}  // namespace
}  // namespace delvanook
