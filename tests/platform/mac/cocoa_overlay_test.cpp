/*
 * Runs CocoaOverlay against a recording panel and compares the exact list of window calls. The
 * overlay's own text, visibility and status change inside each call, while the window work waits
 * in the panel's queue until the test calls drain. A test therefore makes its overlay calls,
 * checks the model, drains, and only then reads events.
 */
#include "platform/mac/cocoa_overlay.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/i18n/i18n.h"

namespace delvanook {
namespace {

// Main-queue work waits until the test drains it, in order, as AppKit would run it.
class FakePanel : public MacPanelApi {
 public:
  void on_main_queue(std::function<void()> work) override { queue.push_back(std::move(work)); }
  bool create_panel() override {
    // The count goes up before the comparison, so created holds attempts, not successes. With
    // failing_creates = 1 the first call throws (1 <= 1) and the second succeeds (2 <= 1 is
    // false).
    if (++created <= failing_creates) throw std::runtime_error("no screen");
    return true;
  }
  void order_front() override { events.push_back("front"); }
  void order_out() override { events.push_back("out"); }
  void set_status(const std::string& text) override { events.push_back("status " + text); }
  void set_text(const std::string& text) override { events.push_back("text " + text); }
  void drain() {
    while (!queue.empty()) {
      // Taken off the queue before it runs, so work that queues more work finds the deque
      // consistent, and the same drain runs the addition too.
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
  std::deque<std::function<void()>> queue;
  std::vector<std::string> events;
  int created = 0;
  int failing_creates = 0;
};

TEST(CocoaOverlayTest, ModelChangesAtOnceAndTheWindowFollowsOnTheMainQueue) {
  set_language("en");
  auto panel = std::make_shared<FakePanel>();
  CocoaOverlay overlay(panel);

  // Text set before the panel exists is not shown until the next render after it does.
  overlay.set_text("early");
  overlay.show();
  EXPECT_TRUE(overlay.is_visible());
  EXPECT_EQ(overlay.get_text(), "early");
  EXPECT_TRUE(panel->events.empty());  // nothing happens off the main queue
  panel->drain();
  EXPECT_EQ(panel->events, (std::vector<std::string>{"status Idle", "front"}));
  EXPECT_EQ(panel->created, 1);

  panel->events.clear();
  overlay.add_chunk(0, "  hello ");
  overlay.add_chunk(1, "   ");  // white space only: nothing
  overlay.add_chunk(std::nullopt, "world");
  overlay.set_tail("live", 1);
  // Each chunk is trimmed and joined with one space; the tail goes on a line of its own.
  EXPECT_EQ(overlay.get_text(), "early hello world\nlive");
  // Replaces the committed text but keeps the tail, so "live" stays until set_tail("") removes it
  // together with its line break.
  overlay.set_committed_lines({"[Speaker 1]: a", "[Speaker 2]: b"});
  overlay.set_tail("");
  panel->drain();
  EXPECT_EQ(panel->events, (std::vector<std::string>{"text early hello", "text early hello world",
                                                     "text early hello world\nlive",
                                                     "text [Speaker 1]: a\n[Speaker 2]: b\nlive",
                                                     "text [Speaker 1]: a\n[Speaker 2]: b"}));

  panel->events.clear();
  overlay.set_state(OverlayState::RECORDING);
  overlay.set_state(OverlayState::PROCESSING);  // no text of its own: the capitalised name
  overlay.set_state(OverlayState::DONE, "Saved");
  overlay.clear();
  overlay.hide();
  EXPECT_FALSE(overlay.is_visible());
  EXPECT_EQ(overlay.status(), "Saved");
  panel->drain();
  // The bare "text " is clear() writing an empty string; it leaves the status at "Saved".
  EXPECT_EQ(panel->events, (std::vector<std::string>{"status Recording...", "status Processing", "status Saved", "text ",
                                                     "out"}));
  overlay.show();
  panel->drain();
  EXPECT_EQ(panel->created, 1);  // made once
}

TEST(CocoaOverlayTest, AFailingWindowOperationDoesNotStopTheOnesAfterIt) {
  auto panel = std::make_shared<FakePanel>();
  CocoaOverlay overlay(panel);
  panel->failing_creates = 1;
  overlay.show();
  overlay.set_text("x");
  overlay.show();
  overlay.set_text("y");
  // drain catches nothing, so the first show's exception has to be caught within its own queued
  // work. "x" then finds no panel and leaves no event, the second show creates one, and "y"
  // reaches it.
  panel->drain();
  EXPECT_EQ(panel->created, 2);
  EXPECT_EQ(panel->events, (std::vector<std::string>{"status Idle", "front", "text y"}));
}

}  // namespace
}  // namespace delvanook
