/*
 * Runs the event, worker thread and one-shot timer on real threads, and checks a clock that is
 * moved by hand. Atomic counters record what the other threads did, and events tell the test when
 * to look at them. Several waits have limits of many seconds, so a lost signal fails an assertion
 * instead of hanging, while short sleeps only give other threads a chance to run.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/event.h"
#include "common/timer.h"
#include "common/worker_thread.h"

namespace delvanook {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetWakesEveryWaiterAndStaysSetUntilCleared) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0.01));  // times out
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (e.wait(30.0)) ++woken;
    });
  // Gives the waiters time to block before the event is set. A late one still passes, because the
  // event stays set.
  std::this_thread::sleep_for(20ms);
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(e.wait(0.0));  // still set
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0.0));
}

TEST(Event, ManySettersAndClearersNeverLoseAWakeup) {
  Event go;
  Event done;
  std::atomic<int> rounds{0};
  // Each side clears the event it will wait on next before signalling the other. If the worker
  // cleared go after done.set(), it could erase the signal for the next round; the main loop
  // clears done before go.set() for the same reason.
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(go.wait(10.0));
      go.clear();
      ++rounds;
      done.set();
    }
  });
  for (int i = 0; i < 200; ++i) {
    done.clear();
    go.set();
    ASSERT_TRUE(done.wait(10.0)) << "round " << i;
  }
  worker.join();
  EXPECT_EQ(rounds.load(), 200);
}

TEST(WorkerThread, RunsUntilStoppedAndJoins) {
  std::atomic<int> ticks{0};
  // The wait is both the tick interval and the exit test: it returns false after 1 ms without a
  // stop and true once a stop is requested.
  WorkerThread worker("Ticker", [&](const Event& stop) {
    while (!stop.wait(0.001)) ++ticks;
  });
  EXPECT_TRUE(worker.is_running());
  EXPECT_FALSE(worker.start("Again", [](const Event&) {}));  // already running
  while (ticks.load() < 3) std::this_thread::sleep_for(1ms);
  worker.stop();
  EXPECT_FALSE(worker.is_running());
  EXPECT_FALSE(worker.joinable());
  // An unchanged count after the pause shows that stop() waited for the body to end.
  const int after = ticks.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), after);
  worker.stop();  // idempotent
}

TEST(WorkerThread, ExceptionInTheBodyIsContainedAndTheThreadCanRestart) {
  WorkerThread worker;
  ASSERT_TRUE(worker.start("Thrower", [](const Event&) { throw std::runtime_error("boom"); }));
  worker.join();
  EXPECT_FALSE(worker.is_running());
  std::atomic<bool> ran{false};
  // This body never looks at its stop event, so the stop() below may come early and ran must still
  // be true.
  ASSERT_TRUE(worker.start("Second", [&](const Event&) { ran = true; }));
  worker.stop();
  EXPECT_TRUE(ran.load());
}

TEST(WorkerThread, StopFromInsideTheBodyDoesNotDeadlock) {
  WorkerThread worker;
  Event stopped_itself;
  // A thread cannot join itself, so stop() called here has to return without waiting. The event
  // proves that it did, and the outer join() then collects the thread.
  worker.start("SelfStop", [&](const Event&) {
    worker.stop();
    stopped_itself.set();
  });
  ASSERT_TRUE(stopped_itself.wait(10.0));
  worker.join();
  EXPECT_FALSE(worker.is_running());
}

TEST(WorkerThread, JoinForGivesUpOnABodyThatKeepsRunningAndJoinsItLater) {
  // Declared before the worker, so it is destroyed after it and the body never waits on a dead
  // event.
  Event release;
  WorkerThread worker("Stuck", [&](const Event&) { release.wait(); });  // ignores its stop event
  worker.request_stop();
  // Giving up must leave the thread running and joinable, or the second join_for() would have
  // nothing to collect.
  EXPECT_FALSE(worker.join_for(20ms));
  EXPECT_TRUE(worker.is_running());
  release.set();
  EXPECT_TRUE(worker.join_for(5s));
  EXPECT_FALSE(worker.joinable());
  EXPECT_TRUE(worker.join_for(0ms)) << "nothing left to wait for";
}

TEST(OneShotTimer, FiresOnceAfterTheDelay) {
  OneShotTimer timer;
  std::atomic<int> calls{0};
  Event fired;
  const auto t0 = std::chrono::steady_clock::now();
  timer.start(0.05, [&] {
    ++calls;
    fired.set();
  });
  EXPECT_TRUE(timer.pending());
  ASSERT_TRUE(fired.wait(10.0));
  // Allows 5 ms less than the 50 ms delay for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  timer.cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(timer.fired());
}

TEST(OneShotTimer, CancelPreventsTheCallbackAndRearmingReplacesIt) {
  OneShotTimer timer;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  timer.start(30.0, [&] { ++first; });
  timer.cancel();  // returns at once although the delay is long
  EXPECT_FALSE(timer.fired());
  Event done;
  timer.start(30.0, [&] { ++first; });
  // Rearming drops the pending 30-second callback, so first stays at 0 and only this one counts.
  timer.start(0.0, [&] {
    ++second;
    done.set();
  });
  ASSERT_TRUE(done.wait(10.0));
  timer.cancel();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
}

TEST(OneShotTimer, ConcurrentTimersEachFireExactlyOnce) {
  // Declared outside the inner block because the callbacks refer to it; the timers are destroyed
  // before the final count is read.
  std::atomic<int> calls{0};
  {
    std::vector<std::unique_ptr<OneShotTimer>> timers;
    for (int i = 0; i < 16; ++i) {
      timers.push_back(std::make_unique<OneShotTimer>());
      timers.back()->start(0.001 * i, [&] { ++calls; });
    }
    while (calls.load() < 16) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(calls.load(), 16);
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  // The wall clock starts at one hour but monotonic time starts at 0. Advancing 1.5 and sleeping
  // 0.5 moves both by 2 seconds.
  ManualClock clock(std::chrono::system_clock::time_point{} + std::chrono::hours(1));
  EXPECT_EQ(clock.monotonic(), 0.0);
  clock.advance(1.5);
  clock.sleep(0.5);
  EXPECT_DOUBLE_EQ(clock.monotonic(), 2.0);
  EXPECT_EQ(clock.now().time_since_epoch(), std::chrono::hours(1) + std::chrono::seconds(2));
  Clock& real = system_clock();
  const double a = real.monotonic();
  real.sleep(0.01);
  EXPECT_GE(real.monotonic() - a, 0.009);
}

}  // namespace
}  // namespace delvanook
