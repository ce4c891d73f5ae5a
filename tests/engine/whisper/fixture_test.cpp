// Checks the engine against small model folders written by CTranslate2's own
// model writer and outputs computed by its CPU runtime (shared/fixtures/ct2-micro).
#include <cmath>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/decoding.h"
#include "engine/whisper/whisper_model.h"
#include "npy.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The source-dir macro is a string literal joined to the relative part at compile time.
// lexically_normal then folds the ".." by text alone, so a path comes back even when the folder is
// absent, and the skip macro can test it.
fs::path fixture_root() { return fs::path(DELVANOOK_SOURCE_DIR "/../shared/fixtures/ct2-micro").lexically_normal(); }

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a void test
// body or in SetUp; inside a helper it would leave only the helper. A skip in SetUp also keeps the
// test body from running, so no test touches the null model_.
#define SKIP_WITHOUT_FIXTURES()                                                                  \
  if (!fs::is_directory(fixture_root()))                                                         \
  GTEST_SKIP() << "CTranslate2 fixtures not found at " << fixture_root()                         \
               << " (the shared/ folder is expected beside the repository)"

// A missing file gives the parser an empty stream, which it reports by throwing, so an absent
// golden shows up as a failed test and not as empty data.
nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Accuracy expected of each folder against its own goldens.
struct FolderCase {
  // Also printed in the measurements and, with its dashes replaced, used as the suffix of the test
  // name, so it has to be unique within FOLDERS.
  const char* folder;
  const char* mel;                // input file under inputs/
  bool int8;
  double encoder_max_abs;         // largest allowed |difference| of any encoder value
  // Multiplied by the 1500 encoder frames and cut to an integer: 0.25 lets 375 frames exceed 1e-3,
  // while 0.0 lets none.
  double encoder_frame_fraction;  // share of frames allowed to differ by more than 1e-3
  double logits_max_abs;          // step-0 logits, largest |difference|
  double logits_mean_abs;         // step-0 logits, mean |difference|
  double language_prob_abs;
  double score_abs;               // sequence scores
  double step_log_prob_abs;       // log-probability of each chosen token
  // Relative, unlike the other limits: it is scaled by the golden probability, so 2e-2 on a golden
  // value of 0.01 allows a difference of 2e-4.
  double no_speech_rel;
};

// float32 and float16 folders run in float32 and agree to float32 accuracy
// (measured: encoder 5e-6, logits 8e-6, language 7e-7, scores 5e-6).
// int8 folders: activations are quantized per row at run time, and one
// rounding flip moves a whole frame or step (the fixture README measures up to
// 2.7e-2 in 6 % of frames between CTranslate2's own kernel paths); measured
// here: encoder 3e-2 in 18 % of frames, step-0 logits 9e-2 worst / 1.6e-2 mean
// (a near-uniform offset, which log-probabilities do not see),
// language 1.1e-5, scores 6e-3, per-token log-probs 3.5e-2, same tokens.
const FolderCase FOLDERS[] = {
    {"micro-80-float32", "speech_mel.npy", false, 1e-4, 0.0, 1e-4, 1e-5, 1e-5, 1e-4, 1e-4, 1e-3},
    {"micro-80-float16", "speech_mel.npy", false, 1e-4, 0.0, 1e-4, 1e-5, 1e-5, 1e-4, 1e-4, 1e-3},
    {"micro-80-int8", "speech_mel.npy", true, 0.05, 0.25, 0.15, 3e-2, 1e-4, 1e-2, 5e-2, 2e-2},
    {"micro-128-int8", "speech_mel128.npy", true, 0.05, 0.25, 0.15, 3e-2, 1e-4, 1e-2, 5e-2, 2e-2},
};

// Reads axis 1 as mel bins and axis 2 as frames and copies the values flat. Axis 0 is ignored, so
// it has to be 1 for the data to hold n_mels * frames values. at() throws if the array has fewer
// than three axes.
MelSpectrogram load_mel(const fs::path& path) {
  const auto npy = test::read_npy(path);
  MelSpectrogram mel;
  mel.n_mels = static_cast<int>(npy.shape.at(1));
  mel.frames = static_cast<int>(npy.shape.at(2));
  mel.data = npy.data;
  return mel;
}

// GoogleTest builds a new fixture object for each test and folder, so the model is loaded and the
// mel input encoded afresh every time. The tests then start from encoded_ or cross_ and do not
// depend on each other's order.
class CtFixture : public ::testing::TestWithParam<FolderCase> {
 protected:
  // The order matters: encode needs the loaded model and the mel input, and prepare_cross needs
  // the encoder output. The skip comes first because the later steps read fixture files.
  void SetUp() override {
    SKIP_WITHOUT_FIXTURES();
    dir_ = fixture_root() / GetParam().folder;
    golden_ = read_json(dir_ / "golden.json");
    model_ = WhisperModel::load(dir_);
    mel_ = load_mel(fixture_root() / "inputs" / GetParam().mel);
    encoded_ = model_->encode(mel_);
    cross_ = model_->prepare_cross(encoded_);
  }

  // The const operator[] of the JSON library neither creates nor checks a missing key, so both
  // keys must be present in golden.json. The returned reference points into golden_ and lives as
  // long as the fixture.
  const nlohmann::json& speech() const { return golden_["results"]["speech"]; }

  fs::path dir_;
  nlohmann::json golden_;
  std::shared_ptr<const WhisperModel> model_;
  MelSpectrogram mel_;
  EncoderOutput encoded_;
  // The decoding tests pass this one cache to each DecoderState, detect_language and generate
  // call, including calls that run at the same time on several threads.
  std::shared_ptr<const CrossAttentionCache> cross_;
};

TEST_P(CtFixture, LoadsTheFolderInItsStoredPrecision) {
  EXPECT_EQ(model_->d_model(), 64);
  EXPECT_EQ(model_->encoder_layers(), 2);
  EXPECT_EQ(model_->decoder_layers(), 2);
  EXPECT_EQ(model_->num_heads(), 4);
  EXPECT_EQ(model_->vocab_size(), 51865);
  // Taken from the golden file because the folders differ here, while the sizes above are the same
  // in all of them.
  EXPECT_EQ(model_->n_mels(), golden_["runtime"]["n_mels"].get<int>());
  EXPECT_EQ(model_->int8(), GetParam().int8);
  EXPECT_EQ(model_->config().lang_ids.size(), 99u);
  EXPECT_EQ(model_->config().suppress_ids_begin, (std::vector<int>{220, 50257}));
  EXPECT_EQ(model_->config().alignment_heads.size(), 4u);
  // The size on disk is the yardstick for memory use. The float16 folder runs in float32 and so
  // may need more than its file, which is why the bound below applies to int8 folders only; 11 /
  // 10 leaves ten percent for what is held beside the weights.
  const auto file_size = fs::file_size(dir_ / "model.bin");
  if (GetParam().int8) {
    // int8 weights are kept as int8 (plus float scales), not widened.
    EXPECT_LT(model_->weight_bytes(), file_size * 11 / 10);
  }
}

// Two limits work together: the largest difference anywhere, and the number of frames whose own
// largest difference exceeds 1e-3. The second keeps a tolerance meant for a few int8 rounding
// flips from hiding a drift across the whole output.
TEST_P(CtFixture, EncoderOutputMatches) {
  const auto golden = test::read_npy(dir_ / speech()["encoder_output"]["file"].get<std::string>());
  // These are ASSERTs because the loops below index both buffers with the fixed sizes 1500 and 64.
  ASSERT_EQ(golden.shape, (std::vector<int64_t>{1, 1500, 64}));
  ASSERT_EQ(encoded_.frames, 1500);
  double max_abs = 0.0;
  int frames_off = 0;
  for (int t = 0; t < 1500; ++t) {
    double frame_max = 0.0;
    for (int i = 0; i < 64; ++i) {
      // Values are stored frame after frame, 64 per frame, so frame 2, feature 5 is at 2 * 64 + 5
      // = 133.
      const std::size_t k = static_cast<std::size_t>(t) * 64 + i;
      frame_max = std::max(frame_max, static_cast<double>(std::fabs(encoded_.data[k] - golden.data[k])));
    }
    max_abs = std::max(max_abs, frame_max);
    // The comparison adds 0 or 1, so a frame counts once however many of its 64 values are off.
    frames_off += frame_max > 1e-3;
  }
  EXPECT_LE(max_abs, GetParam().encoder_max_abs);
  EXPECT_LE(frames_off, static_cast<int>(GetParam().encoder_frame_fraction * 1500));
  RecordProperty("encoder_max_abs", std::to_string(max_abs));
  std::printf("[%s] encoder max |diff| %.3g, frames > 1e-3: %d\n", GetParam().folder, max_abs, frames_off);
}

// Replays the recorded prompt through decode_step and compares the logits that follow its last
// token, which isolates the decoder from the search code.
TEST_P(CtFixture, FirstStepLogitsMatch) {
  const auto& s0 = speech()["step0_logits"];
  const auto golden = test::read_npy(dir_ / s0["file"].get<std::string>());
  const auto prompt = s0["prompt_ids"].get<std::vector<int>>();
  // One row, to match the single token handed to each decode_step call below.
  DecoderState state(cross_, 1);
  std::vector<float> logits;
  // The prompt goes in one token at a time, and the state carries the earlier ones forward, so the
  // order must be kept. Only the last step asks for logits: with four tokens, steps 0 to 2 pass
  // nullptr and step 3 passes the buffer.
  for (std::size_t i = 0; i < prompt.size(); ++i)
    model_->decode_step(state, {prompt[i]}, i + 1 == prompt.size() ? &logits : nullptr);
  ASSERT_EQ(logits.size(), golden.data.size());
  double max_abs = 0.0, sum_abs = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double diff = std::fabs(logits[i] - golden.data[i]);
    max_abs = std::max(max_abs, diff);
    sum_abs += diff;
  }
  // The mean complements the maximum: for int8 a single logit may be off by 0.15, but the average
  // over the vocabulary must stay within 0.03.
  const double mean_abs = sum_abs / static_cast<double>(logits.size());
  EXPECT_LE(max_abs, GetParam().logits_max_abs);
  EXPECT_LE(mean_abs, GetParam().logits_mean_abs);
  std::printf("[%s] step-0 logits max |diff| %.3g, mean %.3g\n", GetParam().folder, max_abs, mean_abs);
  // The golden top entries keep their order.
  const auto& top = s0["top20"];
  // k runs from 0 to 3, so four neighbouring pairs among the first five entries are compared. The
  // test is strict, so two equal logits fail.
  for (std::size_t k = 0; k + 1 < 5; ++k)
    EXPECT_GT(logits[top[k]["id"].get<std::size_t>()], logits[top[k + 1]["id"].get<std::size_t>()]) << k;
}

TEST_P(CtFixture, LanguageRankingMatches) {
  const auto ranked = detect_language(*model_, cross_);
  const auto& golden = speech()["detect_language"]["ranked"];
  // The loop reads golden by the index of ranked, so unequal lengths must stop the test here.
  ASSERT_EQ(ranked.size(), golden.size());
  double max_abs = 0.0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // A golden entry is a pair of token text and probability. The token is written like "<|en|>",
    // while ranked holds the bare code, hence the wrapping in the comparisons.
    const auto token = golden[i][0].get<std::string>();
    const float p = golden[i][1].get<float>();
    // Ranks may swap only between languages whose probabilities are within tolerance.
    if ("<|" + ranked[i].language + "|>" != token) {
      EXPECT_NEAR(ranked[i].probability, p, GetParam().language_prob_abs) << "rank " << i;
    }
    max_abs = std::max(max_abs, static_cast<double>(std::fabs(ranked[i].probability - p)));
  }
  // Swaps within tolerance are accepted further down the list, but the top language must be the
  // same one.
  EXPECT_EQ("<|" + ranked[0].language + "|>", golden[0][0].get<std::string>());
  EXPECT_LE(max_abs, GetParam().language_prob_abs);
  std::printf("[%s] language probability max |diff| %.3g\n", GetParam().folder, max_abs);
  // The probabilities are expected to be normalised over the listed languages alone, so they have
  // to add up to 1.
  double total = 0.0;
  for (const auto& r : ranked)
    total += r.probability;
  EXPECT_NEAR(total, 1.0, 1e-4);
}

// Each golden run is repeated with its recorded prompt and options. Token ids must match exactly
// even for int8 folders; only scores and probabilities get a tolerance.
TEST_P(CtFixture, GreedyAndBeamSearchMatch) {
  for (const auto& g : speech()["generate"]) {
    SCOPED_TRACE(g["name"].get<std::string>());
    SearchOptions options;
    options.beam_size = g["options"]["beam_size"].get<int>();
    options.max_length = g["options"]["max_length"].get<int>();
    options.patience = g["options"]["patience"].get<float>();
    options.length_penalty = g["options"]["length_penalty"].get<float>();
    options.max_initial_timestamp_index = g["options"]["max_initial_timestamp_index"].get<int>();
    options.suppress_blank = g["options"]["suppress_blank"].get<bool>();
    options.suppress_tokens = g["options"]["suppress_tokens"].get<std::vector<int>>();
    const auto result = generate(*model_, cross_, g["prompt_ids"].get<std::vector<int>>(), options);
    // Even a beam search with several beams is expected to hand back one hypothesis here, and the
    // next line relies on it.
    ASSERT_EQ(result.hypotheses.size(), 1u);
    const auto& best = result.hypotheses[0];
    EXPECT_EQ(best.ids, g["sequence_ids"].get<std::vector<int>>());
    EXPECT_NEAR(best.score, g["score"].get<double>(), GetParam().score_abs);
    const double ns = g["no_speech_prob"].get<double>();
    EXPECT_NEAR(result.no_speech_prob, ns, ns * GetParam().no_speech_rel);
    std::printf("[%s] %s score %.7f (golden %.7f)\n", GetParam().folder, g["name"].get<std::string>().c_str(),
                best.score, g["score"].get<double>());
    // Step-by-step values are not required of every run. Where present they show which token
    // moved, which the sequence score alone would hide.
    if (g.contains("per_step")) {
      const auto lp = g["per_step"]["log_prob_of_chosen"].get<std::vector<double>>();
      ASSERT_EQ(best.token_log_probs.size(), lp.size());
      for (std::size_t i = 0; i < lp.size(); ++i)
        EXPECT_NEAR(best.token_log_probs[i], lp[i], GetParam().step_log_prob_abs) << "step " << i;
    }
  }
}

TEST_P(CtFixture, SeveralDecodesShareOneModelFromManyThreads) {
  const auto& g = speech()["generate"];
  // Sets only the beam size and a length of 40 and leaves the other options at their defaults. The
  // results are therefore compared with one another and not with the goldens. The hypothesis is
  // copied out before the temporary result is destroyed.
  auto run = [&](int which) {
    SearchOptions options;
    options.beam_size = g[static_cast<std::size_t>(which)]["options"]["beam_size"].get<int>();
    options.max_length = 40;
    return generate(*model_, cross_, g[static_cast<std::size_t>(which)]["prompt_ids"].get<std::vector<int>>(), options)
        .hypotheses.at(0);
  };
  // The reference runs happen one after another before any thread starts, so they are free of
  // concurrency effects.
  std::vector<Hypothesis> expected;
  for (int w = 0; w < 4; ++w)
    expected.push_back(run(w));
  // Sized in advance so that each thread assigns its own element without a lock and the vector
  // does not reallocate under them.
  std::vector<Hypothesis> got(8);
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads are starting. With t % 4,
  // threads 0 and 4 do the same run, so equal and different decodes overlap.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { got[static_cast<std::size_t>(t)] = run(t % 4); });
  // All threads must be joined before got is read, and before the locals they hold by reference go
  // away.
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(got[static_cast<std::size_t>(t)].ids, expected[static_cast<std::size_t>(t % 4)].ids);
    EXPECT_FLOAT_EQ(got[static_cast<std::size_t>(t)].score, expected[static_cast<std::size_t>(t % 4)].score);
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, CtFixture, ::testing::ValuesIn(FOLDERS),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "micro-80-int8" becomes "micro_80_int8".
                           std::string name = info.param.folder;
                           for (auto& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(CtFixtureRandomInput, Float32EncoderAndGreedyMatch) {
  SKIP_WITHOUT_FIXTURES();
  const auto dir = fixture_root() / "micro-80-float32";
  // Held by value on purpose: read_json returns a temporary, and a reference into it would dangle
  // after this statement.
  const auto golden = read_json(dir / "golden.json")["results"]["random"];
  const auto model = WhisperModel::load(dir);
  const auto encoded = model->encode(load_mel(fixture_root() / "inputs/random_mel.npy"));
  const auto expected = test::read_npy(dir / "random.encoder_output.npy");
  double max_abs = 0.0;
  for (std::size_t i = 0; i < expected.data.size(); ++i)
    max_abs = std::max(max_abs, static_cast<double>(std::fabs(encoded.data[i] - expected.data[i])));
  EXPECT_LE(max_abs, 1e-4);
  const auto cross = model->prepare_cross(encoded);
  for (const auto& g : golden["generate"]) {
    SearchOptions options;
    options.beam_size = g["options"]["beam_size"].get<int>();
    options.max_length = 40;
    const auto result = generate(*model, cross, g["prompt_ids"].get<std::vector<int>>(), options);
    EXPECT_EQ(result.hypotheses.at(0).ids, g["sequence_ids"].get<std::vector<int>>()) << g["name"];
    EXPECT_NEAR(result.hypotheses.at(0).score, g["score"].get<double>(), 1e-4) << g["name"];
  }
}

// Covers both directions of conversion at load time and the setting that keeps the stored
// precision.
TEST(CtFixtureLoading, ComputeTypeConversions) {
  SKIP_WITHOUT_FIXTURES();
  WhisperLoadOptions as_float;
  as_float.compute_type = ComputeType::float32;
  EXPECT_FALSE(WhisperModel::load(fixture_root() / "micro-80-int8", as_float)->int8());
  WhisperLoadOptions as_int8;
  as_int8.compute_type = ComputeType::int8;
  const auto quantized = WhisperModel::load(fixture_root() / "micro-80-float32", as_int8);
  EXPECT_TRUE(quantized->int8());
  // A float32 weight takes four bytes and an int8 weight one, so the quantized model should need
  // roughly a quarter of the file plus scales; half is a loose upper bound.
  EXPECT_LT(quantized->weight_bytes(), fs::file_size(fixture_root() / "micro-80-float32/model.bin") / 2);
  // An unknown precision never reaches the loader: the settings parser refuses it.
  EXPECT_EQ(parse_compute_type("int4"), std::nullopt);
  WhisperLoadOptions stored;
  // The dereference needs "auto" to parse. It must leave the int8 folder as int8, in contrast to
  // the explicit float32 request above.
  stored.compute_type = *parse_compute_type("auto");
  EXPECT_TRUE(WhisperModel::load(fixture_root() / "micro-80-int8", stored)->int8());
}

// try_load_model reports the refusal through its result, with a null model, a message and a kind,
// where the other tests' WhisperModel::load returns the model directly.
TEST(CtFixtureLoading, CudaIsRefusedWithAMessageSayingSo) {
  WhisperLoadOptions options;
  options.device = Device::cuda;
  const auto result = try_load_model(fixture_root() / "micro-80-int8", options);
  EXPECT_EQ(result.model, nullptr);
  EXPECT_THAT(result.error, HasSubstr("cuda"));
  EXPECT_EQ(result.kind, ErrorKind::unavailable);
}

// Copies a fixture folder so that one file can be damaged.
fs::path copy_folder(const test::TempDir& tmp, const char* name) {
  const auto dst = tmp.path() / name;
  fs::copy(fixture_root() / name, dst);
  // A copy may inherit read-only permissions from the fixtures, which would block the tests from
  // truncating or rewriting it. Only the owner's write bit is added; the others stay as they are.
  for (const auto& entry : fs::directory_iterator(dst))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  return dst;
}

// The stages damage one copy in turn, and each starts from what the one before left behind, so
// their order matters. Content that is present but wrong gives ErrorKind::failed; something absent
// gives not_found.
TEST(CtFixtureLoading, DamagedFoldersGiveClearErrors) {
  SKIP_WITHOUT_FIXTURES();
  test::TempDir tmp;
  const auto dir = copy_folder(tmp, "micro-80-int8");
  fs::resize_file(dir / "model.bin", fs::file_size(dir / "model.bin") / 2);
  auto result = try_load_model(dir);
  EXPECT_EQ(result.model, nullptr);
  EXPECT_THAT(result.error, HasSubstr("model.bin"));
  EXPECT_THAT(result.error, HasSubstr("truncated"));
  EXPECT_EQ(result.kind, ErrorKind::failed);

  fs::remove(dir / "model.bin");
  result = try_load_model(dir);
  EXPECT_THAT(result.error, HasSubstr("model.bin: no such file"));
  EXPECT_EQ(result.kind, ErrorKind::not_found);

  // An intact model.bin goes back first, so that the two-token vocabulary is the only thing wrong
  // with the folder.
  fs::copy_file(fixture_root() / "micro-80-int8/model.bin", dir / "model.bin");
  test::write_text(dir / "vocabulary.json", R"(["<|endoftext|>", "<|startoftranscript|>"])");
  result = try_load_model(dir);
  EXPECT_THAT(result.error, HasSubstr("vocabulary has 2 tokens but model.bin has 51865"));
  EXPECT_EQ(result.kind, ErrorKind::failed);

  fs::remove(dir / "vocabulary.json");
  result = try_load_model(dir);
  EXPECT_THAT(result.error, HasSubstr("no vocabulary.json or vocabulary.txt"));
  EXPECT_EQ(result.kind, ErrorKind::not_found);

  result = try_load_model(tmp.path() / "nowhere");
  EXPECT_THAT(result.error, HasSubstr("does not exist"));
  EXPECT_EQ(result.kind, ErrorKind::not_found);
}

TEST(CtFixtureLoading, ImpossibleWeightShapeIsNamed) {
  SKIP_WITHOUT_FIXTURES();
  test::TempDir tmp;
  const auto dir = copy_folder(tmp, "micro-80-float32");
  // Make the stored preprocessor claim 128 bins: the folder no longer agrees with model.bin.
  test::write_text(dir / "preprocessor_config.json", R"({"feature_size": 128})");
  // The message has to name both numbers, 128 from the rewritten config and 80 from the model,
  // since either file could be the wrong one.
  auto result = try_load_model(dir);
  EXPECT_THAT(result.error, HasSubstr("feature_size 128 does not match the model's 80 mel bins"));
}

TEST(CtFixtureDecoding, BadPromptsAndFeaturesAreRejected) {
  SKIP_WITHOUT_FIXTURES();
  const auto model = WhisperModel::load(fixture_root() / "micro-80-int8");
  // The buffer agrees with its own header, 80 * 100 = 8000 values, so the frame count is the only
  // thing left to reject.
  MelSpectrogram wrong;
  wrong.n_mels = 80;
  wrong.frames = 100;
  wrong.data.assign(8000, 0.0f);
  EXPECT_THAT([&] { model->encode(wrong); }, ::testing::ThrowsMessage<WhisperError>(HasSubstr("100 frames")));
  const std::vector<float> one{0.25f};
  const auto encoded = model->encode(window_features(one.data(), one.size(), 480000, model->mel_options()));
  const auto cross = model->prepare_cross(encoded);
  // This prompt lacks 50258, which the other prompts here start with, and the error must name the
  // missing token. The next prompt has it but adds 999999, beyond the 51865 entries of the
  // vocabulary.
  EXPECT_THAT([&] { generate(*model, cross, {50259, 50359}); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("<|startoftranscript|>")));
  EXPECT_THAT([&] { generate(*model, cross, {50258, 999999}); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("outside the vocabulary")));
  // One sample of audio still decodes to a well-formed result.
  const auto result = generate(*model, cross, {50258, 50259, 50359, 50363});
  ASSERT_EQ(result.hypotheses.size(), 1u);
  EXPECT_TRUE(std::isfinite(result.hypotheses[0].score));
  EXPECT_GE(result.no_speech_prob, 0.0f);
  EXPECT_LE(result.no_speech_prob, 1.0f);
}

}  // namespace
}  // namespace delvanook
