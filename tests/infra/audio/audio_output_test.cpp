// The playback cursor an output stream's callback reads from.
#include "infra/audio/audio_output.h"

#include <gtest/gtest.h>

namespace delvanook {
namespace {

TEST(OutputCursorTest, CopiesEachSampleToEveryChannelAndZeroFillsPastTheEnd) {
  // The cursor keeps its position between calls. fill() returns false only when a call had no
  // samples left to copy: with 3 samples and 2 frames, the second call writes {3, 0} and still
  // returns true.
  const struct {
    int channels;
    std::size_t frames;
    std::vector<std::vector<float>> calls;  // what each call writes
    std::vector<bool> more;
  } cases[] = {
      {1, 2, {{1, 2}, {3, 0}, {0, 0}}, {true, true, false}},
      {2, 2, {{1, 1, 2, 2}, {3, 3, 0, 0}}, {true, true}},
      {1, 5, {{1, 2, 3, 0, 0}, {0, 0, 0, 0, 0}}, {true, false}},
      {0, 3, {{1, 2, 3}}, {true}},  // a channel count below 1 counts as mono
  };
  for (const auto& c : cases) {
    OutputCursor cursor({1.0f, 2.0f, 3.0f});
    for (std::size_t call = 0; call < c.calls.size(); ++call) {
      // Prefilled with a value the cursor never writes, so any sample that fill() skips shows up.
      std::vector<float> out(c.calls[call].size(), -9.0f);
      EXPECT_EQ(cursor.fill(out.data(), c.frames, c.channels), c.more[call]) << c.channels << "/" << call;
      EXPECT_EQ(out, c.calls[call]) << c.channels << "/" << call;
    }
    EXPECT_TRUE(cursor.finished());
  }
  OutputCursor empty({});
  float out[2] = {5, 5};
  EXPECT_TRUE(empty.finished());
  // With no samples at all, the first call already returns false but still has to silence the
  // buffer.
  EXPECT_FALSE(empty.fill(out, 2, 1));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(empty.position(), 0u);
}

}  // namespace
}  // namespace delvanook
