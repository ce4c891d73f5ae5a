// The runner on the committed stand-in (tests/data/gigaam_model/v3) against the PyTorch
// outputs of the same weights (tools/gigaam_model/goldens.py).
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../whisper/npy.h"
#include "common/wav_file.h"
#include "engine/gigaam/gigaam_model.h"
#include "infra/models/model_downloader.h"
#include "support/temp_dir.h"

namespace delvanook::gigaam {
namespace {

namespace fs = std::filesystem;

fs::path data() { return fs::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model"; }
fs::path folder() { return data() / "v3"; }

std::vector<float> clip() { return read_wav(data() / "goldens" / "clip.wav").samples; }

// Holds the reference transcripts under the keys "ctc" and "rnnt"; a missing file makes the parse
// throw, which fails the calling test.
nlohmann::json texts() {
  std::ifstream in(data() / "goldens" / "clip_texts.json");
  return nlohmann::json::parse(in);
}

// The "gigaam-" prefix is optional, as the last row shows. The plain v3 variants share one
// vocabulary file, while each e2e variant has its own.
TEST(GigaamModelName, MapsVariantsToFiles) {
  struct Row {
    const char* name;
    const char* stem;
    const char* vocabulary;
    bool rnnt;
  };
  for (const Row& r : {Row{"gigaam-v3-ctc", "v3_ctc", "v3_vocab.txt", false},
                       Row{"gigaam-v3-rnnt", "v3_rnnt", "v3_vocab.txt", true},
                       Row{"gigaam-v3-e2e-ctc", "v3_e2e_ctc", "v3_e2e_ctc_vocab.txt", false},
                       Row{"gigaam-v3-e2e-rnnt", "v3_e2e_rnnt", "v3_e2e_rnnt_vocab.txt", true},
                       Row{"gigaam-v2-rnnt", "v2_rnnt", "v2_vocab.txt", true}, Row{"v2-ctc", "v2_ctc", "v2_vocab.txt", false}}) {
    const auto m = parse_model_name(r.name);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(m) << r.name;
    EXPECT_EQ(m->stem, r.stem);
    EXPECT_EQ(m->vocabulary_file, r.vocabulary);
    EXPECT_EQ(m->rnnt, r.rnnt);
  }
  EXPECT_FALSE(parse_model_name("gigaam-v4-ctc"));
  EXPECT_FALSE(parse_model_name("large-v3"));
}

TEST(GigaamModel, StandInHoldsEveryFileOfTheV3Layout) {
  for (const auto& file : GIGAAM_V3_FILES) {
    EXPECT_TRUE(fs::is_regular_file(folder() / file)) << file;
    // The size check catches a file that exists but is empty, which the check above would let
    // through.
    EXPECT_GT(fs::file_size(folder() / file), 0u) << file;
  }
  for (const auto& variant : {"gigaam-v3-ctc", "gigaam-v3-rnnt", "gigaam-v3-e2e-ctc", "gigaam-v3-e2e-rnnt"})
    EXPECT_NO_THROW(GigaamModel::load(folder(), variant)) << variant;
}

// The network output is compared before the text, so a failure shows whether the numbers or the
// decoding went wrong.
TEST(GigaamModel, CtcLogProbsMatchPyTorch) {
  const auto model = GigaamModel::load(folder(), "gigaam-v3-ctc");
  const auto expected = test::read_npy(data() / "goldens" / "clip_ctc_log_probs.npy");
  const LogProbs lp = model->ctc_log_probs(model->front_end().compute(clip()));
  ASSERT_EQ(lp.frames, expected.shape[0]);
  ASSERT_EQ(lp.vocab, expected.shape[1]);
  double worst = 0.0;
  for (std::size_t i = 0; i < lp.data.size(); ++i) worst = std::max(worst, std::fabs(double(lp.data[i]) - expected.data[i]));
  // Stores the measured difference in the test report, so drift towards the limit is visible even
  // while the test passes.
  RecordProperty("max_abs_diff", std::to_string(worst));
  EXPECT_LE(worst, 1e-4);
  // Runs the whole path from samples to text, with the front end and the decoding inside the
  // model.
  EXPECT_EQ(model->recognize(clip()), texts()["ctc"].get<std::string>());
}

TEST(GigaamModel, RnntTokensMatchPyTorch) {
  const auto model = GigaamModel::load(folder(), "gigaam-v3-rnnt");
  EXPECT_EQ(model->max_tokens_per_step(), 3);
  const auto t = texts();
  EXPECT_EQ(model->recognize(clip()), t["rnnt"].get<std::string>());
  // Without this, an empty reference and an empty result would pass as a match.
  EXPECT_FALSE(t["rnnt"].get<std::string>().empty());
}

TEST(GigaamModel, DecoderInputTypesAndStateNamesComeFromTheModel) {
  // The same predictor exported with an int32 token, an extra length input and other state names.
  test::TempDir dir;
  // The full folder is copied first and the decoder replaced afterwards. The second copy needs
  // overwrite_existing, since copy_file otherwise reports an error when the target exists.
  for (const auto& entry : fs::directory_iterator(folder())) fs::copy_file(entry.path(), dir.path() / entry.path().filename());
  fs::copy_file(data() / "goldens" / "int32_decoder" / "v3_rnnt_decoder.onnx", dir.path() / "v3_rnnt_decoder.onnx",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(GigaamModel::load(dir.path(), "gigaam-v3-rnnt")->recognize(clip()), texts()["rnnt"].get<std::string>());
}

TEST(GigaamModel, V2FolderLoadsWithTheV2FrontEnd) {
  // The stand-in's files under the v2 names: the layout and the front end follow the name.
  test::TempDir dir;
  for (const char* stem : {"ctc.onnx", "rnnt_encoder.onnx", "rnnt_decoder.onnx", "rnnt_joint.onnx", "vocab.txt"})
    fs::copy_file(folder() / (std::string("v3_") + stem), dir.path() / (std::string("v2_") + stem));
  fs::copy_file(folder() / "config.json", dir.path() / "config.json");
  for (const char* name : {"gigaam-v2-ctc", "gigaam-v2-rnnt"}) {
    const auto model = GigaamModel::load(dir.path(), name);
    EXPECT_EQ(model->front_end().config().n_fft, 400) << name;
    EXPECT_TRUE(model->front_end().config().center) << name;
    // The network gets features from a different front end here, so the v3 transcript is no
    // reference and only the absence of an exception is checked.
    EXPECT_NO_THROW(model->recognize(clip())) << name;
    // 399 samples are one short of the 400-sample window, which must give empty text even though
    // this front end centres its frames.
    EXPECT_EQ(model->recognize(std::vector<float>(399, 0.1f)), "") << name;
  }
}

// The token ids pass through different vocabulary files, yet the text must equal that of the plain
// variants.
TEST(GigaamModel, EndToEndVocabulariesGiveTheSameText) {
  const auto t = texts();
  EXPECT_EQ(GigaamModel::load(folder(), "gigaam-v3-e2e-ctc")->recognize(clip()), t["ctc"].get<std::string>());
  const auto e2e = GigaamModel::load(folder(), "gigaam-v3-e2e-rnnt");
  EXPECT_EQ(e2e->vocabulary().size(), 1025u);
  // Ids start at 0, so the blank is the last of the 1025 tokens.
  EXPECT_EQ(e2e->vocabulary().blank_id(), 1024);
  EXPECT_EQ(e2e->recognize(clip()), t["rnnt"].get<std::string>());
}

TEST(GigaamModel, AudioShorterThanOneWindowGivesNoText) {
  for (const char* name : {"gigaam-v3-ctc", "gigaam-v3-rnnt"}) {
    const auto model = GigaamModel::load(folder(), name);
    EXPECT_EQ(model->recognize({}), "");
    // One sample short of the 320-sample window, so there are no frames to feed the network.
    EXPECT_EQ(model->recognize(std::vector<float>(319, 0.2f)), "");
    // One window is one frame, which the model takes.
    EXPECT_NO_THROW(model->recognize(std::vector<float>(320, 0.0f)));
    // 1000 samples give (1000 - 320) / 160 + 1 = 5 frames, with the remainder dropped.
    EXPECT_NO_THROW(model->recognize(std::vector<float>(1000, 0.0f)));
  }
}

TEST(GigaamModel, ConcurrentRecognitionOnOneModel) {
  const auto model = GigaamModel::load(folder(), "gigaam-v3-rnnt");
  const std::vector<float> audio = clip();
  // A single-threaded run sets the reference before any thread starts.
  const std::string expected = model->recognize(audio);
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own two slots, for example 4 and 5 for i = 2, so the strings
      // need no lock. The index i is captured by value because the loop goes on changing it while
      // the threads run.
      for (int k = 0; k < 2; ++k) got[i * 2 + k] = model->recognize(audio);
    });
  }
  // Every thread must be joined before the results are read, and a joinable std::thread would end
  // the program when destroyed.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(GigaamModel, LoadFailuresNameWhatIsWrong) {
  // Turns a load into text: the error message, or "loaded" on success. Only GigaamError is caught,
  // so a failure of another type escapes and fails the test.
  auto message = [](const fs::path& dir, const std::string& name) {
    try {
      GigaamModel::load(dir, name);
    } catch (const GigaamError& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  EXPECT_NE(message(folder(), "gigaam-v9").find("unknown GigaAM model name"), std::string::npos);
  EXPECT_NE(message(folder() / "absent", "gigaam-v3-ctc").find("model folder not found"), std::string::npos);
  // v2 files are not in the v3 folder.
  EXPECT_NE(message(folder(), "gigaam-v2-ctc").find("v2_vocab.txt"), std::string::npos);
  test::TempDir dir;
  for (const auto& entry : fs::directory_iterator(folder())) {
    // Leaves out the one file that only the rnnt variant needs: its load must name that file,
    // while the ctc variant must still load from the same folder.
    if (entry.path().filename() != "v3_rnnt_decoder.onnx") fs::copy_file(entry.path(), dir.path() / entry.path().filename());
  }
  EXPECT_NE(message(dir.path(), "gigaam-v3-rnnt").find("v3_rnnt_decoder.onnx"), std::string::npos);
  EXPECT_EQ(message(dir.path(), "gigaam-v3-ctc"), "loaded");
}

}  // namespace
}  // namespace delvanook::gigaam
