// The owned background threads: every started or buried thread is joined, a failing body
// stays on its thread, and nothing starts once shutdown began.
#include "app/context/owned_threads.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

TEST(OwnedThreads, JoinAllWaitsForStartedAndBuriedThreads) {
  OwnedThreads threads;
  Event release;
  std::atomic<int> finished = 0;
  ASSERT_TRUE(threads.start("Worker", [&] {
    release.wait();
    ++finished;
  }));
  // A thread that outlived its join elsewhere.
  threads.bury(std::thread([&] {
    release.wait();
    ++finished;
  }));
  release.set();
  // Both bodies use locals by reference, so they must have ended before the test returns. The
  // count of 2 shows that buried threads are waited for like started ones.
  threads.join_all();
  EXPECT_EQ(finished, 2);
}

TEST(OwnedThreads, JoinAllAlsoWaitsForThreadsStartedByOwnedThreads) {
  OwnedThreads threads;
  std::atomic<bool> inner_done = false;
  ASSERT_TRUE(threads.start("Outer", [&] {
    // The pause lets join_all begin waiting before Inner exists, and Inner's longer sleep keeps it
    // running after Outer has ended. A single pass over the threads known at the start would miss
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads.start("Inner", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      inner_done = true;
    });
  }));
  threads.join_all();
  EXPECT_TRUE(inner_done) << "a thread started while joining is joined too";
}

TEST(OwnedThreads, ThrowingBodyIsLoggedAndLaterStartsStillRun) {
  test::LogCapture log("app");
  OwnedThreads threads;
  std::atomic<bool> second_ran = false;
  // The start itself succeeds; the exception shows up only in the log, under the thread's name.
  ASSERT_TRUE(threads.start("Failing", [] { throw std::runtime_error("boom"); }));
  threads.join_all();
  ASSERT_TRUE(threads.start("Next", [&] { second_ran = true; }));
  // A second join_all after a new start shows that joining does not use the object up.
  threads.join_all();
  EXPECT_TRUE(second_ran);
  EXPECT_TRUE(log.contains("Failing thread failed: boom"));
}

TEST(OwnedThreads, NothingStartsOnceShutdownBegan) {
  test::LogCapture log("app");
  OwnedThreads threads;
  EXPECT_FALSE(threads.shutdown().is_set());
  threads.begin_shutdown();
  EXPECT_TRUE(threads.shutdown().is_set());
  std::atomic<bool> ran = false;
  EXPECT_FALSE(threads.start("ModelLoader", [&] { ran = true; }));
  threads.join_all();
  // Checked after join_all, so a body that was started by mistake would have had time to run.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.contains("ModelLoader not started: shutting down"));
}

}  // namespace
}  // namespace delvanook
