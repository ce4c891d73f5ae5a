/*
 * Runs the first-start permission questions of the Mac against a recording dialog and checks what
 * was asked, which panels opened and what was saved. The fixture empties the global registry and
 * registers the dialog before a test calls maybe_run_onboarding(), which finds it there. Scripted
 * answers go in first, then the run, then the dialog's records and the mac_onboarding_done flag
 * are read back.
 */
#include "app/onboarding/mac_onboarding.h"

#include <gtest/gtest.h>

#include "core/i18n/i18n.h"
#include "platform/reference/recording_dialog.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

class OnboardingTest : public testing::Test {
 protected:
  OnboardingTest() {
    detail::reset_registry_for_tests();
    register_native_dialog(dialog);
    set_language("en");
  }
  ~OnboardingTest() override { detail::reset_registry_for_tests(); }

  // Declared before config, whose file path is built from it.
  test::TempDir dir;
  std::shared_ptr<reference::RecordingDialog> dialog = std::make_shared<reference::RecordingDialog>();
  ConfigStore config{Config{}, dir / "config.json"};
};

TEST_F(OnboardingTest, AsksThreeQuestionsOpensThePanelsAnsweredYesAndRecordsThatItRan) {
  // One answer per question in order, so the "no" in the middle must leave Accessibility out of
  // the opened panels.
  dialog->set_next_answers({true, false, true});
  maybe_run_onboarding(config, "mac");
  const auto questions = dialog->questions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].first, "Microphone access");
  EXPECT_EQ(questions[1].first, "Accessibility access");
  EXPECT_EQ(questions[2].first, "Screen Recording (optional)");
  EXPECT_EQ(questions[2].second, t("onboarding_screen_body"));
  EXPECT_EQ(dialog->opened_panels(), (std::vector<SettingsPanel>{SettingsPanel::MICROPHONE, SettingsPanel::SCREEN_RECORDING}));
  EXPECT_TRUE(Config::load(dir / "config.json").mac_onboarding_done);

  // The next start asks nothing.
  dialog->reset();
  maybe_run_onboarding(config, "mac");
  EXPECT_TRUE(dialog->questions().empty());
}

TEST_F(OnboardingTest, AClosedQuestionMovesOnAndOtherSystemsAreLeftAlone) {
  // nullopt stands for a question closed without an answer: it opens no panel, yet the next
  // question still comes.
  dialog->set_next_answers({std::nullopt, true, std::nullopt});
  maybe_run_onboarding(config, "mac");
  EXPECT_EQ(dialog->opened_panels(), (std::vector<SettingsPanel>{SettingsPanel::ACCESSIBILITY}));

  ConfigStore other{Config{}, dir / "other.json"};
  dialog->reset();
  for (const char* kind : {"win", "linux", "reference"}) maybe_run_onboarding(other, kind);
  EXPECT_TRUE(dialog->questions().empty());
  EXPECT_FALSE(other.snapshot().mac_onboarding_done);
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json"));
}

TEST_F(OnboardingTest, WithoutADialogNothingIsRecorded) {
  // Takes away the dialog the fixture registered. The flag must stay false so that a later start
  // can still ask.
  detail::reset_registry_for_tests();
  maybe_run_onboarding(config, "mac");
  EXPECT_FALSE(config.snapshot().mac_onboarding_done);
}

}  // namespace
}  // namespace delvanook
