/*
 * Checks the macOS inserter against a recording api: the order and timing of its key events, what
 * stays on the clipboard after a failure, and how it asks for permission. The fixture wires in a
 * manual clock, a runner fired by hand and a recording dialog, so a test can read back each
 * effect. A failed clipboard write makes insert() return false, whereas a failed key event does
 * not.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/mac/mac_text_inserter.h"
#include "platform/reference/recording_dialog.h"
#include "ports/registry.h"
#include "recording_input_api.h"

namespace delvanook {
namespace {

using test::RecordingMacApi;

class MacTextInserterTest : public ::testing::Test {
 protected:
  MacTextInserterTest() {
    auto runner = std::make_unique<ManualDeferredRunner>();
    runner_ = runner.get();
    inserter_ = std::make_unique<MacTextInserter>(
        api_, true, [this] { return dialog_; }, clock_, std::move(runner));
    api_->set_clipboard({ClipboardKind::TEXT, "before"});
  }

  // Must come before api_, whose initialiser takes a reference to it; both are ready before the
  // constructor body runs.
  ManualClock clock_;
  std::shared_ptr<RecordingMacApi> api_ = std::make_shared<RecordingMacApi>(clock_);
  std::shared_ptr<reference::RecordingDialog> dialog_ =
      std::make_shared<reference::RecordingDialog>();
  ManualDeferredRunner* runner_ = nullptr;
  std::unique_ptr<MacTextInserter> inserter_;
};

TEST_F(MacTextInserterTest, PostsExactlyCommandVDownAndUp) {
  ASSERT_TRUE(inserter_->insert("hello"));
  const auto calls = api_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "write:hello");
  EXPECT_EQ(calls[1].what, "post:9:down:1048576");
  EXPECT_NEAR(calls[1].at, 0.10, 1e-9);
  EXPECT_EQ(calls[2].what, "post:9:up:1048576");
  EXPECT_NEAR(calls[2].at, 0.11, 1e-9);
  EXPECT_EQ(runner_->last_delay(), 0.3);
  ASSERT_TRUE(runner_->fire());
  EXPECT_EQ(api_->clipboard().text, "before");
}

TEST_F(MacTextInserterTest, FailedPostLeavesTheTextForAManualPaste) {
  api_->fail_key_from = 1;  // the key-up cannot be posted
  EXPECT_TRUE(inserter_->insert("hello"));
  // An armed restore would swap the text for "before" while the user still needs it for pasting by
  // hand.
  EXPECT_FALSE(runner_->pending());
  EXPECT_EQ(api_->clipboard().text, "hello");
}

TEST_F(MacTextInserterTest, HardFailuresAndEmptyTextReturnFalse) {
  EXPECT_FALSE(inserter_->insert(""));
  EXPECT_TRUE(api_->calls().empty());
  api_->fail_write = true;
  EXPECT_FALSE(inserter_->insert("hello"));
  // A failing write throws before it is recorded, so the empty list shows that no key events were
  // posted either.
  EXPECT_TRUE(api_->calls().empty());
  EXPECT_FALSE(runner_->pending());
}

TEST_F(MacTextInserterTest, PermissionPanelOpensOnlyOnce) {
  EXPECT_EQ(inserter_->request_permission(), PermissionStatus::PROMPT_OPENED);
  EXPECT_EQ(inserter_->request_permission(), PermissionStatus::PROMPT_OPENED);
  EXPECT_TRUE(inserter_->permission_requested());
  EXPECT_EQ(dialog_->opened_panels(), std::vector<SettingsPanel>{SettingsPanel::ACCESSIBILITY});
}

TEST_F(MacTextInserterTest, PermissionIsDeniedWhenNoDialogCanBeHad) {
  // Must run before the inserter below looks for a dialog in the registry.
  detail::reset_registry_for_tests();
  MacTextInserter inserter(api_);  // the registry has no NativeDialog bound
  EXPECT_EQ(inserter.request_permission(), PermissionStatus::DENIED);
  // The denied first request still counts as made, so the repeat answers PROMPT_OPENED.
  EXPECT_EQ(inserter.request_permission(), PermissionStatus::PROMPT_OPENED);
}

TEST_F(MacTextInserterTest, DescribesItself) {
  EXPECT_EQ(inserter_->adapter_name(), "MacTextInserter");
  EXPECT_EQ(inserter_->capabilities(),
            (InserterCaps{.auto_paste = true, .needs_permission = true, .paste_modifier_label = "⌘+V"}));
}

}  // namespace
}  // namespace delvanook
