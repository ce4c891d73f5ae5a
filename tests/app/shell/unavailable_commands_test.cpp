// The tray commands whose components are not in this build: each says so.
#include "app/unavailable_commands.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/support/app_fakes.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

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
  UnavailableCommandsTest() { context.set_tray(&tray); }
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
  const Case cases[] = {
      {[](UnavailableCommands& c) { c.on_bug_report(); }, "bug report: not available in this build yet"},
      {[](UnavailableCommands& c) { c.open_settings_window(); }, "settings window: not available in this build yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    c.run(commands);
    EXPECT_TRUE(log.contains(std::string("warning|") + c.line));
  }
}

}  // namespace
}  // namespace delvanook
