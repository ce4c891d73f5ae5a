#pragma once

#include <chrono>
#include <thread>

namespace delvanook::test {

// Polls `condition` every 5 ms until it holds or `timeout` passes (a guard against hangs, not a
// measure); its last value.
template <typename Fn>
bool eventually(Fn&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace delvanook::test
