// Checks the engine against an independent PyTorch forward pass of small
// model folders written by tools/whisper_ref/ct2_writer.py (fixture and
// goldens made by tools/whisper_ref/make_torch_fixture.py; see the README in
// tests/data/whisper/torch_ref).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/decoding.h"
#include "engine/whisper/whisper_model.h"
#include "npy.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

fs::path fixture_dir(const char* folder) {
  return fs::path(DELVANOOK_TEST_DATA_DIR) / "whisper" / "torch_ref" / folder;
}

// The [80, 3000] input of make_torch_fixture.py's test_mel(): an integer hash
// mapped exactly to float32 values in [-1.2, 0.8).
MelSpectrogram test_mel() {
  MelSpectrogram mel;
  mel.n_mels = 80;
  mel.frames = 3000;
  mel.data.resize(static_cast<std::size_t>(mel.n_mels) * mel.frames);
  for (std::size_t i = 0; i < mel.data.size(); ++i) {
    const uint64_t k = ((static_cast<uint64_t>(i) * 2654435761ULL) % (1ULL << 32)) >> 8;
    mel.data[i] = static_cast<float>(static_cast<int64_t>(k) - (1 << 23)) / 8388608.0f - 0.2f;
  }
  return mel;
}

// Tolerances against the float64 reference. float32 folders agree to float32
// accuracy. The int8 reference uses the stored int8 weights but float64
// activations, while the engine also quantizes each activation row to int8,
// so its outputs move by about 1 % of their range. Measured: float32 encoder
// 3.6e-6 worst / 4.5e-7 mean, logits 3.7e-6 / 7.2e-7, log-probs 2.4e-6,
// language 4.2e-8; int8 encoder 4.9e-2 / 7.6e-3, logits 0.105 / 1.6e-2,
// log-probs 2.9e-2, language 9.8e-4, the same greedy tokens.
struct TorchCase {
  const char* folder;
  double encoder_max_abs;    // largest |difference| of any encoder value
  double encoder_mean_abs;   // mean |difference| of the encoder values
  double logits_max_abs;     // largest |difference| of the logits after each fed token
  double logits_mean_abs;    // mean |difference| of those logits
  double language_prob_abs;  // each language's probability
  double log_prob_abs;       // log-probability of each greedy token
  double no_speech_rel;      // probability of <|nospeech|> at the first step, relative
};

const TorchCase CASES[] = {
    {"float32", 5e-5, 5e-6, 5e-5, 5e-6, 1e-6, 5e-5, 1e-4},
    {"int8", 0.15, 0.025, 0.3, 0.05, 3e-3, 0.1, 2e-2},
};

class TorchReference : public ::testing::TestWithParam<TorchCase> {
 protected:
  void SetUp() override {
    dir_ = fixture_dir(GetParam().folder);
    std::ifstream in(dir_ / "reference.json");
    ASSERT_TRUE(in) << dir_;
    ref_ = nlohmann::json::parse(in);
    model_ = WhisperModel::load(dir_);
    mel_ = test_mel();
  }

  std::shared_ptr<const CrossAttentionCache> cross() const { return model_->prepare_cross(model_->encode(mel_)); }

  fs::path dir_;
  nlohmann::json ref_;
  std::shared_ptr<const WhisperModel> model_;
  MelSpectrogram mel_;
};

TEST_P(TorchReference, InputMatchesTheScript) {
  double sum = 0.0;
  for (const float v : mel_.data)
    sum += v;
  EXPECT_NEAR(sum, ref_["mel_sum"].get<double>(), 1e-6);
  EXPECT_EQ(model_->int8(), std::string(GetParam().folder) == "int8");
  EXPECT_EQ(model_->d_model(), 32);
  EXPECT_EQ(model_->num_heads(), 4);
  EXPECT_EQ(model_->encoder_layers(), 3);
  EXPECT_EQ(model_->decoder_layers(), 2);
}

TEST_P(TorchReference, EncoderOutput) {
  const auto golden = test::read_npy(dir_ / "ref_encoder_output.npy");
  const auto out = model_->encode(mel_);
  ASSERT_EQ(golden.shape, (std::vector<int64_t>{out.frames, out.d_model}));
  ASSERT_EQ(golden.data.size(), out.data.size());
  double worst = 0.0, total = 0.0;
  for (std::size_t i = 0; i < out.data.size(); ++i) {
    const double diff = std::fabs(static_cast<double>(out.data[i]) - golden.data[i]);
    ASSERT_TRUE(std::isfinite(diff)) << "value " << i;
    worst = std::max(worst, diff);
    total += diff;
  }
  EXPECT_LE(worst, GetParam().encoder_max_abs);
  EXPECT_LE(total / static_cast<double>(out.data.size()), GetParam().encoder_mean_abs);
}

TEST_P(TorchReference, DecoderLogitsStepByStepWithTheCache) {
  const auto golden = test::read_npy(dir_ / "ref_logits.npy");
  const auto ids = ref_["logits_input_ids"].get<std::vector<int>>();
  ASSERT_EQ(golden.shape, (std::vector<int64_t>{static_cast<int64_t>(ids.size()), model_->vocab_size()}));
  DecoderState state(cross(), 1);
  std::vector<float> logits;
  const auto vocab = static_cast<std::size_t>(model_->vocab_size());
  for (std::size_t step = 0; step < ids.size(); ++step) {
    model_->decode_step(state, {ids[step]}, &logits);
    ASSERT_EQ(logits.size(), vocab);
    double worst = 0.0, total = 0.0;
    for (std::size_t i = 0; i < vocab; ++i) {
      const double diff = std::fabs(static_cast<double>(logits[i]) - golden.data[step * vocab + i]);
      worst = std::max(worst, std::isfinite(diff) ? diff : INFINITY);
      total += diff;
    }
    EXPECT_LE(worst, GetParam().logits_max_abs) << "after " << step + 1 << " tokens";
    EXPECT_LE(total / static_cast<double>(vocab), GetParam().logits_mean_abs) << "after " << step + 1 << " tokens";
  }
}

TEST_P(TorchReference, GreedyTokensAndNoSpeechProbability) {
  const auto prompt = ref_["prompt_ids"].get<std::vector<int>>();
  const auto expected = ref_["greedy_ids"].get<std::vector<int>>();
  const auto log_probs = ref_["greedy_log_probs"].get<std::vector<double>>();
  ASSERT_FALSE(ref_["greedy_ended"].get<bool>());
  SearchOptions options;
  options.beam_size = 1;
  // New tokens are capped at max_length / 2: the reference's step count.
  options.max_length = 2 * static_cast<int>(expected.size());
  const auto result = generate(*model_, cross(), prompt, options);
  ASSERT_EQ(result.hypotheses.size(), 1u);
  const auto& hyp = result.hypotheses.front();
  EXPECT_EQ(hyp.ids, expected);
  ASSERT_EQ(hyp.token_log_probs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(hyp.token_log_probs[i], log_probs[i], GetParam().log_prob_abs) << "token " << i;
  const double no_speech = ref_["no_speech_prob"].get<double>();
  EXPECT_NEAR(result.no_speech_prob, no_speech, no_speech * GetParam().no_speech_rel);
}

TEST_P(TorchReference, LanguageRanking) {
  const auto& golden = ref_["languages"];
  const auto ranked = detect_language(*model_, cross());
  ASSERT_EQ(ranked.size(), golden.size());
  const double tol = GetParam().language_prob_abs;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // Where two neighbours are closer than the tolerance their order may
    // flip; compare each language's probability wherever it was ranked.
    const auto it = std::find_if(golden.begin(), golden.end(),
                                 [&](const auto& g) { return g[0].template get<std::string>() == ranked[i].language; });
    ASSERT_NE(it, golden.end()) << ranked[i].language;
    EXPECT_NEAR(ranked[i].probability, (*it)[1].get<double>(), tol) << ranked[i].language;
    const double expected_prob = golden[i][1].get<double>();
    EXPECT_NEAR(ranked[i].probability, expected_prob, tol) << "rank " << i;
    if (i + 1 < ranked.size()) {
      EXPECT_GE(ranked[i].probability, ranked[i + 1].probability);
    }
  }
  EXPECT_EQ(ranked.front().language, golden[0][0].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Folders, TorchReference, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.folder); });

TEST(TorchReferenceTokenizer, FixtureMergesShortenTextAndRoundTrip) {
  const auto model = WhisperModel::load(fixture_dir("float32"));
  const auto& tok = model->tokenizer();
  ASSERT_TRUE(tok.has_bpe());
  const std::string text = "the quick brown fox watches the voice";
  const auto ids = tok.encode(text);
  EXPECT_EQ(tok.decode(ids), text);
  // The merges were learnt from a text with these words.
  EXPECT_LT(ids.size(), text.size() / 2);
  for (const int id : ids)
    EXPECT_LT(id, tok.eot());
  // Special tokens are found by name in a vocabulary far smaller than Whisper's.
  EXPECT_EQ(tok.token(tok.sot()), "<|startoftranscript|>");
  ASSERT_TRUE(tok.timestamp_begin().has_value());
  EXPECT_EQ(tok.token(*tok.timestamp_begin()), "<|0.00|>");
}

}  // namespace
}  // namespace delvanook
