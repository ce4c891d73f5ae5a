#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace delvanook {

// Time source that components take by reference so that tests can drive time.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds; only differences are meaningful.
  virtual double monotonic() const = 0;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Sleeps (or, for a manual clock, advances) the given seconds.
  virtual void sleep(double seconds) = 0;
};

// The real clocks of the process.
class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  std::chrono::system_clock::time_point now() const override;
  void sleep(double seconds) override;
};

// A clock that moves only when told to; sleep() advances it at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : wall_(start) {}
  double monotonic() const override;
  std::chrono::system_clock::time_point now() const override;
  void sleep(double seconds) override { advance(seconds); }
  void advance(double seconds);

 private:
  mutable std::mutex mutex_;
  double mono_ = 0.0;
  std::chrono::system_clock::time_point wall_;
};

// The process-wide system clock.
Clock& system_clock();

}  // namespace delvanook
