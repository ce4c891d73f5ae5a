/*
 * Checks that tasks given to UiThread run later on the main Qt thread, in order, and only between
 * start() and stop(). The tests play the event loop themselves: submit() queues a task and
 * processEvents() runs it. Warnings and task failures are checked through a log file in a
 * temporary folder.
 */
#include "ui/ui_thread.h"

#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

#include "common/logging.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

class UiThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    LoggingOptions options;
    options.log_dir = dir.path();
    options.console = false;
    setup_logging(options);
  }
  // After log_text() this is a second shutdown in the same test, so shutdown_logging() has to
  // accept repeated calls.
  void TearDown() override { shutdown_logging(); }
  // Ends logging before reading the file, so call it last: messages logged afterwards are not in
  // the result.
  std::string log_text() {
    shutdown_logging();
    return test::read_text(dir / LOG_FILE_NAME);
  }
  // A member outlives TearDown(), so the folder is still there while the log is being closed.
  test::TempDir dir;
};

TEST_F(UiThreadTest, SubmitBeforeStartRunsNothing) {
  UiThread ui;
  bool ran = false;
  ui.submit([&] { ran = true; }, "early");
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ui.is_running());
  EXPECT_THAT(log_text(), testing::HasSubstr("UiThread.submit called but thread not running; ignoring"));
}

TEST_F(UiThreadTest, ThrowingTaskIsLoggedAndTheNextStillRuns) {
  UiThread ui;
  ui.start();
  std::vector<int> order;
  ui.submit([&] { order.push_back(1); }, "first");
  // The exception must stop at the task that threw it; the third task shares the same round of
  // event processing.
  ui.submit([] { throw std::runtime_error("dialog broke"); }, "broken");
  ui.submit([&] { order.push_back(3); }, "third");
  EXPECT_TRUE(order.empty());  // queued, not run inline
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  ui.stop();
  EXPECT_THAT(log_text(), testing::HasSubstr("UiThread: submitted task broken raised — see traceback: dialog broke"));
}

TEST_F(UiThreadTest, StartTwiceKeepsOneRootAndStopEndsIt) {
  UiThread ui;
  ui.start();
  QWidget* root = ui.root();
  ui.start();
  EXPECT_EQ(ui.root(), root);
  EXPECT_EQ(root->windowTitle(), "DelvaNook-UiThread");
  EXPECT_FALSE(root->isVisible());
  bool ran = false;
  ui.submit([&] { ran = true; });
  ui.stop();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);  // tasks still queued at stop are dropped with the root
  EXPECT_FALSE(ui.is_running());
  try {
    // Written as try and catch because the message is checked as well as the type.
    ui.root();
    FAIL() << "root() after stop() must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "UiThread.root() called before start() / after stop()");
  }
}

TEST_F(UiThreadTest, SubmitFromAnotherThreadRunsOnTheMainThread) {
  UiThread ui;
  ui.start();
  std::thread::id ran_on;
  std::thread worker([&] { ui.submit([&] { ran_on = std::this_thread::get_id(); }); });
  // Joining first guarantees that the task is queued before events are processed. A default thread
  // id matches no running thread, so the check also fails if the task never ran.
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran_on == std::this_thread::get_id());
  ui.stop();
}

}  // namespace
}  // namespace delvanook
