// The GigaAM recogniser on the committed stand-in model (tests/data/gigaam_model/v3).
#include "core/asr/gigaam_transcriber.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/wav_file.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// The test data directory is a macro set by the build, so the tests do not depend on the working
// directory.
fs::path standin() { return fs::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model" / "v3"; }

TEST(GigaamTranscriberOnnx, LoadsTheStandInAndRecognisesFromThreeThreads) {
  GigaamTranscriberOptions o;
  o.model_size = "v3-e2e-rnnt";
  o.model_path = standin();
  GigaamTranscriber t(o);
  ASSERT_TRUE(t.load_model().ok());
  EXPECT_FALSE(t.is_using_gpu());
  const auto clip = read_wav(fs::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model" / "goldens" / "clip.wav").samples;
  // A single-threaded run gives the reference text for the parallel ones.
  const auto alone = t.transcribe(clip);
  std::vector<TranscriptionResult> got(3);
  std::vector<std::thread> threads;
  // The model is loaded before the threads start, and each thread writes only its own element of
  // got. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { got[i] = t.transcribe(clip); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g.text, alone.text);

  // Too short for one encoder frame: an empty, unsuccessful result, not an error.
  const auto tiny = t.transcribe(std::vector<float>(200, 0.3f));
  EXPECT_FALSE(tiny.success);
  EXPECT_EQ(tiny.text, "");
  EXPECT_EQ(tiny.error_message, "");
}

TEST(GigaamTranscriberOnnx, MissingFolderFailsTheLoad) {
  GigaamTranscriberOptions o;
  o.model_path = standin() / "absent";
  GigaamTranscriber t(o);
  const Status s = t.load_model();
  EXPECT_FALSE(s.ok());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(s.message().rfind("Failed to load GigaAM model: ", 0), 0u) << s.message();
  EXPECT_FALSE(t.is_loaded());
  // Default options carry no model path, which must also end in a failed status, not a crash.
  GigaamTranscriber no_path{GigaamTranscriberOptions{}};
  EXPECT_FALSE(no_path.load_model().ok());
}

}  // namespace
}  // namespace delvanook
