#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace delvanook {

#if defined(_WIN32)
namespace detail {
// Sleeps while `word` holds `seen` (WaitOnAddress); wakes every such sleeper (WakeByAddressAll).
void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept;
void wake_all_on_address(std::atomic<std::uint32_t>& word) noexcept;
}  // namespace detail
#endif

// A bounded lock-free queue of float samples from one producer thread (an audio
// callback) to one consumer thread (the thread that processes the audio).
//
// Why this shape: the producer runs on the audio library's real-time thread,
// where blocking on a lock held by a slow consumer, or allocating, costs
// dropouts. So write() only copies into preallocated storage and publishes the
// new end with one release store; read() mirrors that on the consumer side.
// When the consumer falls behind and the ring is full, the producer never
// overwrites unread samples: the part of its block that does not fit is dropped
// and counted, so that the consumer can report the overflow and what it reads
// is always an in-order prefix of what was written.
//
// Thread-safety: write() from one producer thread at a time, read() from one
// consumer thread at a time; the counters, signal(), wait() and notify() may be
// used from any thread. reset() only while neither side is active.
class SampleRing {
 public:
  // Capacity in samples, rounded up to a power of two (at least 2).
  explicit SampleRing(std::size_t capacity)
      : capacity_(round_up(capacity)), mask_(capacity_ - 1), data_(std::make_unique<float[]>(capacity_)) {}
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Producer: appends as much of `samples` as fits and counts the rest as
  // dropped; wakes a waiting consumer. Returns the number written. Never
  // blocks, never allocates.
  std::size_t write(std::span<const float> samples) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    // Acquire pairs with the consumer's release in read(): the slots it freed
    // are really free before they are overwritten.
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t free = capacity_ - static_cast<std::size_t>(head - tail);
    const std::size_t n = std::min(free, samples.size());
    if (n) {
      const std::size_t at = static_cast<std::size_t>(head) & mask_;
      const std::size_t first = std::min(n, capacity_ - at);
      std::memcpy(data_.get() + at, samples.data(), first * sizeof(float));
      std::memcpy(data_.get(), samples.data() + first, (n - first) * sizeof(float));
      head_.store(head + n, std::memory_order_release);
    }
    if (n < samples.size()) dropped_.fetch_add(samples.size() - n, std::memory_order_relaxed);
    notify();
    return n;
  }

  // Consumer: moves up to out.size() samples, oldest first, into `out`; returns
  // how many. Never blocks.
  std::size_t read(std::span<float> out) noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = std::min(static_cast<std::size_t>(head - tail), out.size());
    if (n) {
      const std::size_t at = static_cast<std::size_t>(tail) & mask_;
      const std::size_t first = std::min(n, capacity_ - at);
      std::memcpy(out.data(), data_.get() + at, first * sizeof(float));
      std::memcpy(out.data() + first, data_.get(), (n - first) * sizeof(float));
      tail_.store(tail + n, std::memory_order_release);
    }
    return n;
  }

  // Samples waiting to be read.
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
  }
  // Samples accepted by write() since construction or reset().
  std::uint64_t written() const noexcept { return head_.load(std::memory_order_acquire); }
  // Samples write() had to drop because the ring was full.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // Wake-up handshake for the consumer: take signal(), drain, and if there was
  // nothing to read, wait(seen). Any write() or notify() after signal() was
  // taken makes wait() return, so a wake-up cannot be lost between the check
  // and the sleep. A 32-bit counter because that is what the kernel's futex
  // waits on directly: notify() stays a counter bump plus, only when the
  // consumer sleeps, one wake-up call, with no lock.
  std::uint32_t signal() const noexcept { return signal_.load(std::memory_order_acquire); }
#if defined(_WIN32)
  // On Windows the system's futex, WaitOnAddress, directly: MinGW's libstdc++ 12 waits on
  // atomics through a condition-variable table that can miss a wake-up and sleep for good.
  void wait(std::uint32_t seen) const noexcept { detail::wait_on_address(signal_, seen); }
  void notify() noexcept {
    signal_.fetch_add(1, std::memory_order_release);
    detail::wake_all_on_address(signal_);
  }
#else
  void wait(std::uint32_t seen) const noexcept { signal_.wait(seen, std::memory_order_acquire); }
  void notify() noexcept {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  }
#endif

  // Empties the ring and clears the counters.
  void reset() noexcept {
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_relaxed);
  }

 private:
  static std::size_t round_up(std::size_t n) {
    std::size_t c = 2;
    while (c < n) c <<= 1;
    return c;
  }

  const std::size_t capacity_;
  const std::size_t mask_;
  std::unique_ptr<float[]> data_;
  // Producer and consumer positions on separate cache lines, so that each side's
  // stores do not keep invalidating the line the other side reads.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint32_t> signal_{0};
};

}  // namespace delvanook
