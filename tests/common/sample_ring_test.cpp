#include "common/sample_ring.h"

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

std::vector<float> iota_samples(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SampleRing, CapacityRoundsUpToAPowerOfTwo) {
  EXPECT_EQ(SampleRing(0).capacity(), 2u);
  EXPECT_EQ(SampleRing(5).capacity(), 8u);
  EXPECT_EQ(SampleRing(64).capacity(), 64u);
}

TEST(SampleRing, WrapsAroundAndKeepsOrder) {
  SampleRing ring(8);
  std::vector<float> out(8);
  // Positions move past the end several times with reads and writes of odd sizes.
  float next_written = 0.0f;
  float next_read = 0.0f;
  for (int round = 0; round < 10; ++round) {
    const auto in = iota_samples(5, next_written);
    ASSERT_EQ(ring.write(in), 5u);
    next_written += 5;
    ASSERT_EQ(ring.size(), 5u);
    ASSERT_EQ(ring.read(std::span<float>(out).first(3)), 3u);
    ASSERT_EQ(ring.read(std::span<float>(out).subspan(3)), 2u);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(out[i], next_read + i) << "round " << round;
    next_read += 5;
  }
  EXPECT_EQ(ring.written(), 50u);
  EXPECT_EQ(ring.dropped(), 0u);
  EXPECT_EQ(ring.read(out), 0u);
}

TEST(SampleRing, OverflowDropsTheNewSamplesAndCountsThem) {
  SampleRing ring(8);
  ASSERT_EQ(ring.write(iota_samples(6)), 6u);
  // Only two slots are free: the first two samples of the block go in, the rest is dropped.
  EXPECT_EQ(ring.write(iota_samples(5, 100.0f)), 2u);
  EXPECT_EQ(ring.write(iota_samples(3, 200.0f)), 0u);
  EXPECT_EQ(ring.dropped(), 6u);
  EXPECT_EQ(ring.written(), 8u);
  std::vector<float> out(16, -1.0f);
  ASSERT_EQ(ring.read(out), 8u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8),
            (std::vector<float>{0, 1, 2, 3, 4, 5, 100, 101}));  // unread data never overwritten
  ring.reset();
  EXPECT_EQ(ring.written(), 0u);
  EXPECT_EQ(ring.dropped(), 0u);
  EXPECT_EQ(ring.size(), 0u);
}

// A producer and a consumer on two threads. The consumer holds back until the
// producer has overflowed the ring once, so the stress always covers overflow;
// then it sleeps on the wake-up handshake whenever the ring is empty. Every
// accepted sample must arrive once, in order, and accepted + dropped must
// account for everything offered.
TEST(SampleRing, TwoThreadStressDeliversEveryAcceptedSampleInOrder) {
  constexpr std::size_t TOTAL = 1u << 21;  // exact as floats
  SampleRing ring(1024);
  std::atomic<bool> overflowed{false};
  std::atomic<bool> done{false};
  std::vector<float> accepted;
  accepted.reserve(TOTAL);
  std::vector<float> received;
  received.reserve(TOTAL);

  std::thread consumer([&] {
    while (!overflowed.load()) std::this_thread::yield();
    std::vector<float> buf(333);
    for (;;) {
      const auto seen = ring.signal();
      const std::size_t n = ring.read(buf);
      received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (n) continue;
      if (done.load()) break;
      ring.wait(seen);
    }
  });

  const auto source = iota_samples(TOTAL);
  std::size_t pos = 0;
  std::size_t block = 1;
  while (pos < TOTAL) {
    const std::size_t n = std::min(block, TOTAL - pos);
    const std::size_t wrote = ring.write(std::span<const float>(source).subspan(pos, n));
    accepted.insert(accepted.end(), source.begin() + static_cast<std::ptrdiff_t>(pos),
                    source.begin() + static_cast<std::ptrdiff_t>(pos + wrote));
    if (wrote < n) overflowed = true;
    pos += n;
    block = block % 700 + 37;  // varying block sizes, some larger than a third of the ring
  }
  overflowed = true;  // let the consumer go even if the ring never filled (it does: it holds back)
  done = true;
  ring.notify();
  consumer.join();

  EXPECT_GT(ring.dropped(), 0u);
  EXPECT_EQ(accepted.size() + ring.dropped(), TOTAL);
  EXPECT_EQ(ring.written(), accepted.size());
  ASSERT_EQ(received.size(), accepted.size());
  EXPECT_TRUE(received == accepted);
}

}  // namespace
}  // namespace delvanook
