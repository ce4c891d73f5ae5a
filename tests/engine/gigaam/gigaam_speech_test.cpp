// Held-out Russian speech through the runner with the committed stand-in: training voices at
// speeds and pitches never trained on ("seen") and voices never heard ("unseen"). The clips are
// synthesised at test time with the espeak-ng command lines of heldout.tsv.
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "engine/gigaam/gigaam_model.h"
#include "support/error_rates.h"
#include "support/heldout_speech.h"

namespace delvanook::gigaam {
namespace {

namespace fs = std::filesystem;

fs::path data() { return fs::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model"; }

struct Case {
  const char* model;
  double seen_bar;  // character error rate the seen set must stay within
};

class HeldoutSpeech : public ::testing::TestWithParam<Case> {};

TEST_P(HeldoutSpeech, CharacterErrorRate) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed";
  const auto model = GigaamModel::load(data() / "v3", GetParam().model);
  std::map<std::string, std::pair<std::size_t, std::size_t>> totals;  // set -> (edits, reference chars)
  for (const auto& item : test::read_heldout(data() / "heldout.tsv")) {
    const std::string hyp = model->recognize(test::synthesize(item));
    const auto ref = test::plain_text(item.text);
    totals[item.set].first += test::edit_distance(ref, test::plain_text(hyp));
    totals[item.set].second += ref.size();
  }
  ASSERT_TRUE(totals.count("seen"));
  for (const auto& [set, t] : totals) {
    const double cer = double(t.first) / double(std::max<std::size_t>(1, t.second));
    std::printf("%s %s CER %.4f\n", GetParam().model, set.c_str(), cer);
    RecordProperty(set + "_cer", std::to_string(cer));
    if (set == "seen") {
      EXPECT_LE(cer, GetParam().seen_bar);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, HeldoutSpeech,
                         ::testing::Values(Case{"gigaam-v3-ctc", 0.10}, Case{"gigaam-v3-rnnt", 0.15}),
                         [](const auto& info) { return std::string(info.param.model[10] == 'c' ? "ctc" : "rnnt"); });

}  // namespace
}  // namespace delvanook::gigaam
