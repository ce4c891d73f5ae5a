/*
 * Runs WinTextInserter against a recording API and a manual clock, so the order of calls, the gaps
 * between them and the clipboard restore can be checked exactly. A successful insert writes the
 * clipboard, sends the key events and leaves a restore with the deferred runner, which a test
 * fires by hand. A failed insert must leave no restore pending. The API and the inserter share one
 * clock, which is why the recorded times show the inserter's own delays.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/win_text_inserter.h"
#include "recording_input_api.h"

namespace delvanook {
namespace {

using test::RecordedCall;
using test::RecordingWinApi;

class WinTextInserterTest : public ::testing::Test {
 protected:
  WinTextInserterTest() {
    auto runner = std::make_unique<ManualDeferredRunner>();
    // Taken before the move below gives the runner to the inserter; the pointer is good only while
    // inserter_ lives.
    runner_ = runner.get();
    inserter_ = std::make_unique<WinTextInserter>(api_, true, clock_, std::move(runner));
    api_->set_clipboard({ClipboardKind::TEXT, "before"});
  }

  // Must stay above api_, whose initializer already uses the clock.
  ManualClock clock_;
  std::shared_ptr<RecordingWinApi> api_ = std::make_shared<RecordingWinApi>(clock_);
  ManualDeferredRunner* runner_ = nullptr;
  std::unique_ptr<WinTextInserter> inserter_;
};

TEST_F(WinTextInserterTest, PastesWithTheExactKeySequenceAndGaps) {
  ASSERT_TRUE(inserter_->insert("привет"));
  // Key-up events come at 0.10, key 17 goes down 0.05 later, and the rest follow in steps of 0.01
  // up to 0.18.
  const std::vector<RecordedCall> expected = {
      {"write:привет", 0.0},  {"key:16:up", 0.10},   {"key:160:up", 0.10}, {"key:161:up", 0.10},
      {"key:17:down", 0.15},  {"key:86:down", 0.16}, {"key:86:up", 0.17},  {"key:17:up", 0.18},
  };
  const auto calls = api_->calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, expected[i].what) << i;
    EXPECT_NEAR(calls[i].at, expected[i].at, 1e-9) << calls[i].what;
  }
  EXPECT_EQ(runner_->last_delay(), 0.3);
  EXPECT_EQ(api_->clipboard().text, "привет");
  ASSERT_TRUE(runner_->fire());
  EXPECT_EQ(api_->clipboard(), (ClipboardContent{ClipboardKind::TEXT, "before"}));
}

TEST_F(WinTextInserterTest, EmptyTextTouchesNothing) {
  EXPECT_FALSE(inserter_->insert(""));
  // The fixture's set_clipboard is not recorded, so an empty list really means no write and no
  // key.
  EXPECT_TRUE(api_->calls().empty());
  EXPECT_FALSE(runner_->pending());
  EXPECT_EQ(api_->clipboard().text, "before");
}

TEST_F(WinTextInserterTest, FailuresReturnFalseWithoutArmingARestore) {
  struct Case {
    const char* label;
    bool fail_write;
    int fail_key_from;
    // Calls that succeeded before the failure: with key index 6 failing, the write and keys 0 to 5
    // make 7.
    std::size_t calls;
  };
  const Case cases[] = {
      {"clipboard write", true, -1, 0},
      {"first key event", false, 0, 1},
      {"control up", false, 6, 7},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto api = std::make_shared<RecordingWinApi>(clock);
    api->fail_write = c.fail_write;
    api->fail_key_from = c.fail_key_from;
    auto runner = std::make_unique<ManualDeferredRunner>();
    auto* runner_ptr = runner.get();
    WinTextInserter inserter(api, true, clock, std::move(runner));
    EXPECT_FALSE(inserter.insert("text")) << c.label;
    EXPECT_EQ(api->calls().size(), c.calls) << c.label;
    EXPECT_FALSE(runner_ptr->pending()) << c.label;
  }
}

TEST_F(WinTextInserterTest, ConcurrentInsertsDoNotInterleave) {
  api_->slow_keys = true;
  std::vector<std::thread> threads;
  for (const char* text : {"one", "two", "three"}) {
    threads.emplace_back([this, text] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(inserter_->insert(text));
    });
  }
  for (auto& t : threads) t.join();
  const auto calls = api_->calls();
  // Nine inserts, each one write and seven key events. The exact total also keeps block + 7 inside
  // the list.
  ASSERT_EQ(calls.size(), 9u * 8u);
  for (std::size_t block = 0; block < calls.size(); block += 8) {
    // The threads may finish in any order, so only the shape of each block is checked, not its
    // text.
    EXPECT_EQ(calls[block].what.rfind("write:", 0), 0u) << block;
    for (std::size_t i = block + 1; i < block + 8; ++i) {
      EXPECT_EQ(calls[i].what.rfind("key:", 0), 0u) << i;
    }
    EXPECT_EQ(calls[block + 7].what, "key:17:up") << block;
  }
}

TEST_F(WinTextInserterTest, TypeTextSendsEachCharacterWithItsDelayAndNoClipboard) {
  ASSERT_TRUE(inserter_->type_text("Aж😀", 0.02));
  const auto calls = api_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "char:65");
  EXPECT_EQ(calls[1].what, "char:1078");
  EXPECT_EQ(calls[2].what, "char:128512");
  // The third character goes out after two delays of 0.02; the clock ends at 0.06 because a delay
  // follows the last one too.
  EXPECT_NEAR(calls[2].at, 0.04, 1e-9);
  EXPECT_NEAR(clock_.monotonic(), 0.06, 1e-9);
  EXPECT_EQ(api_->clipboard().text, "before");

  EXPECT_FALSE(inserter_->type_text(""));
  api_->fail_key_from = 0;
  EXPECT_FALSE(inserter_->type_text("x", 0.0));
}

TEST_F(WinTextInserterTest, DescribesItself) {
  EXPECT_EQ(inserter_->adapter_name(), "WinTextInserter");
  EXPECT_EQ(inserter_->capabilities(),
            (InserterCaps{.auto_paste = true, .needs_permission = false, .paste_modifier_label = "Ctrl+V"}));
  EXPECT_EQ(inserter_->request_permission(), PermissionStatus::NOT_APPLICABLE);
  EXPECT_TRUE(inserter_->restore_clipboard());
  inserter_->set_restore_clipboard(false);
  EXPECT_FALSE(inserter_->restore_clipboard());
}

}  // namespace
}  // namespace delvanook
