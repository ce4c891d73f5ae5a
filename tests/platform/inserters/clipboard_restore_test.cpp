/*
 * Checks that a paste through the clipboard gives back what the user had there, with the Windows,
 * macOS and X11 inserters. insert() takes a snapshot, writes its text and leaves the restore to a
 * deferred runner; the typed tests fire that runner by hand, so they decide what happens between
 * paste and restore. The recording api plays the clipboard, both for the inserter and for copies
 * made by other programs. The last test lets a real timer do the restore.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/x11_text_inserter.h"
#include "platform/mac/mac_text_inserter.h"
#include "platform/win/win_text_inserter.h"
#include "recording_input_api.h"

namespace delvanook {
namespace {

using test::RecordingMacApi;
using test::RecordingWinApi;
using test::RecordingX11Api;

const ClipboardContent BEFORE{ClipboardKind::TEXT, "before"};
const ClipboardContent IMAGE{ClipboardKind::NON_TEXT, ""};

ClipboardContent text(const char* value) { return {ClipboardKind::TEXT, value}; }

std::unique_ptr<TextInserter> make_inserter(std::shared_ptr<RecordingWinApi> api, Clock& clock,
                                            std::unique_ptr<DeferredRunner> runner) {
  return std::make_unique<WinTextInserter>(std::move(api), true, clock, std::move(runner));
}

std::unique_ptr<TextInserter> make_inserter(std::shared_ptr<RecordingMacApi> api, Clock& clock,
                                            std::unique_ptr<DeferredRunner> runner) {
  // The dialog provider can return null because these tests do not ask for permission.
  return std::make_unique<MacTextInserter>(std::move(api), true, [] { return nullptr; }, clock,
                                           std::move(runner));
}

std::unique_ptr<TextInserter> make_inserter(std::shared_ptr<RecordingX11Api> api, Clock& clock,
                                            std::unique_ptr<DeferredRunner> runner) {
  return std::make_unique<X11TextInserter>(std::move(api), true, clock, std::move(runner));
}

// The restore behaves the same on every platform; each case runs against every inserter.
template <class Api>
class ClipboardRestoreTest : public ::testing::Test {
 protected:
  // The inserter owns the runner, so runner_ is valid only until the next rebuild(). A new api and
  // inserter drop the previous case's pending restore, recorded calls and failure flags; clock_ is
  // kept and not reset.
  void rebuild() {
    api_ = std::make_shared<Api>(clock_);
    auto runner = std::make_unique<ManualDeferredRunner>();
    runner_ = runner.get();
    inserter_ = make_inserter(api_, clock_, std::move(runner));
  }

  // Declared first so that it is destroyed last: the api keeps a reference to it.
  ManualClock clock_;
  std::shared_ptr<Api> api_;
  ManualDeferredRunner* runner_ = nullptr;
  std::unique_ptr<TextInserter> inserter_;
};

using Apis = ::testing::Types<RecordingWinApi, RecordingMacApi, RecordingX11Api>;
TYPED_TEST_SUITE(ClipboardRestoreTest, Apis);

TYPED_TEST(ClipboardRestoreTest, RestoresOnlyWhatItSafelyCan) {
  struct Case {
    const char* label;
    ClipboardContent initial;
    bool restore;
    bool unreadable_at_paste;
    std::optional<ClipboardContent> copied_before_restore;
    bool unreadable_at_restore;
    bool armed;
    ClipboardContent expected;
  };
  const Case cases[] = {
      {"previous text comes back", BEFORE, true, false, std::nullopt, false, true, BEFORE},
      {"restore off keeps the transcript", BEFORE, false, false, std::nullopt, false, false,
       text("dictated")},
      {"empty clipboard ends as empty text", {ClipboardKind::EMPTY, ""}, true, false, std::nullopt,
       false, true, text("")},
      {"an image is never replaced by empty text", IMAGE, true, false, std::nullopt, false, false,
       text("dictated")},
      {"unreadable clipboard disables the restore", BEFORE, true, true, std::nullopt, false, false,
       text("dictated")},
      {"a later copy survives", BEFORE, true, false, text("copied later"), false, true,
       text("copied later")},
      {"a later image copy survives", BEFORE, true, false, IMAGE, false, true, IMAGE},
      {"unreadable at restore time leaves the paste", BEFORE, true, false, std::nullopt, true, true,
       text("dictated")},
  };
  for (const auto& c : cases) {
    this->rebuild();
    this->api_->set_clipboard(c.initial);
    // Makes the snapshot fail: the read throws, yet insert() must still succeed, merely without
    // arming a restore.
    this->api_->fail_read = c.unreadable_at_paste;
    this->inserter_->set_restore_clipboard(c.restore);
    ASSERT_TRUE(this->inserter_->insert("dictated")) << c.label;
    EXPECT_EQ(this->api_->clipboard(), text("dictated")) << c.label;
    EXPECT_EQ(this->runner_->pending(), c.armed) << c.label;
    if (c.copied_before_restore) this->api_->set_clipboard(*c.copied_before_restore);
    // Set again after the paste, so that here it is the restore's own look at the clipboard that
    // fails; clipboard() ignores this flag and still serves the assertion.
    this->api_->fail_read = c.unreadable_at_restore;
    // Also called when nothing is armed, and must then leave the clipboard alone.
    this->runner_->fire();
    EXPECT_EQ(this->api_->clipboard(), c.expected) << c.label;
  }
}

// At the second paste the clipboard holds "first", the inserter's own text, so a plain snapshot
// would later bring that back instead of "before". A clipboard that changed in between, such as to
// "mine", replaces the inherited snapshot.
TYPED_TEST(ClipboardRestoreTest, NextPasteCancelsThePendingRestoreAndInheritsItsSnapshot) {
  struct Case {
    const char* label;
    std::optional<ClipboardContent> copied_between;
    bool restore_second;
    bool armed_after_second;
    ClipboardContent expected;
  };
  const Case cases[] = {
      {"the original comes back", std::nullopt, true, true, BEFORE},
      {"a copy between the pastes comes back", text("mine"), true, true, text("mine")},
      {"restore switched off cancels the pending one", std::nullopt, false, false,
       text("second")},
  };
  for (const auto& c : cases) {
    this->rebuild();
    this->api_->set_clipboard(BEFORE);
    ASSERT_TRUE(this->inserter_->insert("first")) << c.label;
    ASSERT_TRUE(this->runner_->pending()) << c.label;
    if (c.copied_between) this->api_->set_clipboard(*c.copied_between);
    // Set before the second paste, which must cancel the first restore even when it arms none of
    // its own.
    this->inserter_->set_restore_clipboard(c.restore_second);
    ASSERT_TRUE(this->inserter_->insert("second")) << c.label;
    EXPECT_EQ(this->runner_->pending(), c.armed_after_second) << c.label;
    this->runner_->fire();
    EXPECT_EQ(this->api_->clipboard(), c.expected) << c.label;
  }
}

TEST(ClipboardRestoreTimerTest, RestoresOnItsOwnTimerThread) {
  ManualClock clock;
  auto api = std::make_shared<RecordingWinApi>(clock);
  api->set_clipboard(BEFORE);
  WinTextInserter inserter(api, true, clock);  // the real timer runner
  ASSERT_TRUE(inserter.insert("dictated"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The restore runs on another thread in real time, so the test polls and stops as soon as the
  // text is back; the ten-second limit turns a lost restore into a failure instead of a hang.
  while (api->clipboard() != BEFORE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(api->clipboard(), BEFORE);

}

}  // namespace
}  // namespace delvanook
