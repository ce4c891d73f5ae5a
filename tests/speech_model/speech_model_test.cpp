// Recognises held-out speech with the small trained model in
// tests/data/speech_model through our own engine, and checks the error rates
// against the bar and against the figures PyTorch reached on the same clips
// (tools/speech_model/evaluate.py). The clips are synthesised at test time
// with the espeak-ng command lines listed in heldout.tsv.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/error_rates.h"
#include "support/heldout_speech.h"

#include "engine/whisper/decoding.h"
#include "engine/whisper/features.h"
#include "engine/whisper/whisper_model.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() { return fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model"; }

using test::HeldoutItem;
using test::read_heldout;
using test::synthesize;

struct Transcript {
  std::string language;
  std::string text;  // without timestamps
  std::optional<double> start;  // first timestamp of the timestamped run, in s
  std::optional<double> end;    // last timestamp
};

Transcript transcribe(const WhisperModel& model, const std::vector<float>& samples) {
  const auto& pre = model.preprocessor();
  const MelSpectrogram mel =
      window_features(samples.data(), samples.size(), static_cast<std::size_t>(pre.n_samples), model.mel_options());
  const auto cross = model.prepare_cross(model.encode(mel));
  const Tokenizer& tok = model.tokenizer();
  Transcript t;
  t.language = detect_language(model, cross).front().language;
  const int lang_token = *tok.language_token(t.language);
  SearchOptions greedy;
  greedy.beam_size = 1;
  greedy.max_length = 64;  // at most 32 new tokens, as in evaluate.py
  const auto plain = generate(model, cross, {tok.sot(), lang_token, *tok.transcribe(), *tok.no_timestamps()}, greedy);
  t.text = tok.decode(plain.hypotheses.at(0).ids);
  const auto timed = generate(model, cross, {tok.sot(), lang_token, *tok.transcribe()}, greedy);
  const int ts0 = *tok.timestamp_begin();
  for (const int id : timed.hypotheses.at(0).ids) {
    if (id < ts0)
      continue;
    const double seconds = (id - ts0) * 0.02;
    if (!t.start)
      t.start = seconds;
    t.end = seconds;
  }
  return t;
}

// ts_mae_s when no clip produced a timestamp.
constexpr double NO_TIMESTAMPS = 99.0;

struct Figures {
  std::map<std::string, double> values;  // cer_en, wer_en, cer_ru, wer_ru, lang_acc, ts_mae_s
  int items = 0;
};

Figures compute_figures(const std::vector<HeldoutItem>& items, const std::vector<Transcript>& out,
                        const std::string& set) {
  Figures f;
  std::map<std::string, std::size_t> char_edits, char_total, word_edits, word_total;
  int lang_ok = 0;
  double ts_sum = 0.0;
  int ts_count = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.set != set)
      continue;
    ++f.items;
    const std::string group = item.kind == "en" ? "en" : "ru";  // mixed sentences count as Russian
    const auto rc = test::plain_text(item.text), hc = test::plain_text(out[i].text);
    char_edits[group] += test::edit_distance(rc, hc);
    char_total[group] += rc.size();
    const auto rw = test::words(item.text), hw = test::words(out[i].text);
    word_edits[group] += test::edit_distance(rw, hw);
    word_total[group] += rw.size();
    lang_ok += out[i].language == item.lang;
    if (out[i].start && out[i].end) {
      ts_sum += std::abs(*out[i].start - item.ref_start) + std::abs(*out[i].end - item.ref_end);
      ts_count += 2;
    }
  }
  for (const auto& [group, total] : char_total) {
    f.values["cer_" + group] = static_cast<double>(char_edits[group]) / static_cast<double>(total);
    f.values["wer_" + group] = static_cast<double>(word_edits[group]) / static_cast<double>(word_total[group]);
  }
  f.values["lang_acc"] = f.items ? static_cast<double>(lang_ok) / f.items : 0.0;
  f.values["ts_mae_s"] = ts_count ? ts_sum / ts_count : NO_TIMESTAMPS;
  return f;
}

struct SharedClips {
  std::vector<HeldoutItem> items;
  std::vector<std::vector<float>> clips;
  std::string skip_reason;
};

const SharedClips& shared_clips() {
  static const SharedClips shared = [] {
    SharedClips s;
    if (!test::speech_tools_available()) {
      s.skip_reason = "espeak-ng and sox are needed to synthesise the held-out clips";
      return s;
    }
    s.items = read_heldout(data_dir() / "heldout.tsv");
    for (const auto& item : s.items)
      s.clips.push_back(synthesize(item));
    return s;
  }();
  return shared;
}

struct FolderRun {
  std::vector<Transcript> transcripts;
  nlohmann::json pytorch;  // evaluate.py's report for this folder
};

const FolderRun& run_folder(const std::string& folder) {
  static std::map<std::string, FolderRun> runs;
  auto it = runs.find(folder);
  if (it != runs.end())
    return it->second;
  const auto& shared = shared_clips();
  FolderRun run;
  const auto model = WhisperModel::load(data_dir() / folder);
  for (const auto& clip : shared.clips)
    run.transcripts.push_back(transcribe(*model, clip));
  std::ifstream in(data_dir() / "pytorch_figures.json");
  run.pytorch = nlohmann::json::parse(in).at(folder);
  return runs.emplace(folder, std::move(run)).first->second;
}

// The bar on seen voices; the current model's PyTorch figures are in
// tests/data/speech_model/README.md. Its segment timestamps land about a third
// of a second from the spoken bounds (PyTorch gives the same), so the timestamp
// bound only catches timestamps read on the wrong scale or not at all; the
// agreement with PyTorch is checked to 0.03 s below.
struct Bar {
  double cer_en_max;
  double cer_ru_max;
  double lang_acc_min;
  double ts_mae_max;
};

// How far the engine may stray from PyTorch on the same folder. The unseen
// set has 12 clips per language, where one word that the engine's int8
// rounding turns the other way moves the rate by about 0.03 (measured: 0.032).
constexpr double CER_MARGIN = 0.03;
constexpr double CER_MARGIN_UNSEEN = 0.05;
constexpr double LANG_MARGIN = 0.03;
constexpr double TS_MARGIN = 0.03;
// Share of clips whose transcript must equal PyTorch's word for word.
constexpr double SAME_TEXT_MIN = 0.85;

// Largest engine-vs-PyTorch differences allowed on the probes, about two to
// three times what a correct engine shows (float32 on an early checkpoint:
// mean 1.7e-4, sum of squares 5e-4 relative, ramp 2.3e-2, logits 7e-5; int8
// logits on the trained model 0.10-0.14, encoder mean 1.2e-3 and sum of
// squares 7e-3 relative); a wrong filter bank or a transposed
// weight moves them by whole units. PyTorch runs the int8 folder with
// dequantised weights and float activations, the engine quantises activations
// per row too, hence the looser int8 bounds; the trained model's sharper
// logits carry that rounding further than an untrained one.
struct NumericTolerance {
  double enc_mean_abs;
  double enc_sumsq_rel;
  double enc_ramp_abs;
  double logits_abs;
};

struct FolderCase {
  const char* folder;
  Bar bar;
  NumericTolerance tolerance;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.folder; }

class SpeechModel : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    if (!shared_clips().skip_reason.empty())
      GTEST_SKIP() << shared_clips().skip_reason;
  }
};

TEST_P(SpeechModel, MeetsTheBarOnHeldOutSpeech) {
  const auto& run = run_folder(GetParam().folder);
  // evaluate.py marks whether PyTorch itself reaches the bar with this model;
  // an undertrained model is reported, not passed off as meeting it.
  if (!run.pytorch.value("bar_met", false))
    GTEST_SKIP() << "the committed model does not reach the bar in PyTorch yet: "
                 << run.pytorch.at("figures").at("seen").dump();
  const auto f = compute_figures(shared_clips().items, run.transcripts, "seen");
  const Bar& bar = GetParam().bar;
  ASSERT_GT(f.items, 50);
  for (const auto& [name, value] : f.values)
    RecordProperty("seen_" + name, std::to_string(value));
  EXPECT_LE(f.values.at("cer_en"), bar.cer_en_max);
  EXPECT_LE(f.values.at("cer_ru"), bar.cer_ru_max);
  EXPECT_GE(f.values.at("lang_acc"), bar.lang_acc_min);
  EXPECT_LE(f.values.at("ts_mae_s"), bar.ts_mae_max);
}

TEST_P(SpeechModel, AgreesWithPyTorch) {
  const auto& run = run_folder(GetParam().folder);
  const auto& items = shared_clips().items;
  for (const std::string set : {"seen", "unseen"}) {
    SCOPED_TRACE(set);
    const auto f = compute_figures(items, run.transcripts, set);
    const auto& expected = run.pytorch.at("figures").at(set);
    for (const auto& [name, value] : f.values)
      RecordProperty(set + "_" + name, std::to_string(value));
    for (const char* name : {"cer_en", "cer_ru"})
      EXPECT_NEAR(f.values.at(name), expected.at(name).get<double>(), set == "seen" ? CER_MARGIN : CER_MARGIN_UNSEEN)
          << name;
    EXPECT_NEAR(f.values.at("lang_acc"), expected.at("lang_acc").get<double>(), LANG_MARGIN);
    if (expected.at("ts_mae_s").is_null())
      EXPECT_EQ(f.values.at("ts_mae_s"), NO_TIMESTAMPS) << "PyTorch found no timestamps either";
    else
      EXPECT_NEAR(f.values.at("ts_mae_s"), expected.at("ts_mae_s").get<double>(), TS_MARGIN);
  }
  std::map<std::string, std::string> pytorch_text;
  for (const auto& r : run.pytorch.at("results"))
    pytorch_text[r.at("id").get<std::string>()] = r.at("hyp").get<std::string>();
  int same = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto it = pytorch_text.find(items[i].id);
    ASSERT_NE(it, pytorch_text.end()) << items[i].id;
    same += test::plain_text(it->second) == test::plain_text(run.transcripts[i].text);
  }
  EXPECT_GE(static_cast<double>(same) / static_cast<double>(items.size()), SAME_TEXT_MIN)
      << same << " of " << items.size() << " transcripts equal PyTorch's";
}

// Features, encoder and decoder against PyTorch on the same audio, whatever the
// model has learnt: per-frame statistics of the encoder output and the logits
// after the prompt.
TEST_P(SpeechModel, MatchesPyTorchNumerically) {
  const auto& shared = shared_clips();
  const auto model = WhisperModel::load(data_dir() / GetParam().folder);
  std::ifstream in(data_dir() / "pytorch_figures.json");
  const auto probes = nlohmann::json::parse(in).at(GetParam().folder).at("probes");
  ASSERT_FALSE(probes.empty());
  const NumericTolerance& tol = GetParam().tolerance;
  for (const auto& probe : probes) {
    const std::string id = probe.at("id").get<std::string>();
    SCOPED_TRACE(id);
    std::size_t index = 0;
    while (index < shared.items.size() && shared.items[index].id != id)
      ++index;
    ASSERT_LT(index, shared.items.size());
    const auto& clip = shared.clips[index];
    const MelSpectrogram mel = window_features(clip.data(), clip.size(),
                                               static_cast<std::size_t>(model->preprocessor().n_samples),
                                               model->mel_options());
    const EncoderOutput enc = model->encode(mel);
    const auto mean = probe.at("enc_mean").get<std::vector<double>>();
    const auto sumsq = probe.at("enc_sumsq").get<std::vector<double>>();
    const auto ramp = probe.at("enc_ramp").get<std::vector<double>>();
    ASSERT_EQ(static_cast<std::size_t>(enc.frames), mean.size());
    double worst_mean = 0, worst_sumsq = 0, worst_ramp = 0;
    for (int t = 0; t < enc.frames; ++t) {
      double m = 0, q = 0, r = 0;
      for (int c = 0; c < enc.d_model; ++c) {
        const double x = enc.data[static_cast<std::size_t>(t) * enc.d_model + c];
        m += x;
        q += x * x;
        r += x * (c + 1) / enc.d_model;
      }
      m /= enc.d_model;
      const auto ti = static_cast<std::size_t>(t);
      worst_mean = std::max(worst_mean, std::abs(m - mean[ti]));
      worst_sumsq = std::max(worst_sumsq, std::abs(q - sumsq[ti]) / std::max(1.0, sumsq[ti]));
      worst_ramp = std::max(worst_ramp, std::abs(r - ramp[ti]));
    }
    EXPECT_LE(worst_mean, tol.enc_mean_abs);
    EXPECT_LE(worst_sumsq, tol.enc_sumsq_rel);
    EXPECT_LE(worst_ramp, tol.enc_ramp_abs);

    DecoderState state(model->prepare_cross(enc), 1);
    std::vector<float> logits;
    for (const int token : probe.at("prompt").get<std::vector<int>>())
      model->decode_step(state, {token}, &logits);
    const auto expected = probe.at("logits").get<std::vector<double>>();
    ASSERT_EQ(logits.size(), expected.size());
    double worst_logit = 0;
    for (std::size_t i = 0; i < logits.size(); ++i)
      worst_logit = std::max(worst_logit, std::abs(logits[i] - expected[i]));
    EXPECT_LE(worst_logit, tol.logits_abs);
    RecordProperty(id + "_worst_logit_diff", std::to_string(worst_logit));
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, SpeechModel,
                         ::testing::Values(FolderCase{"tiny-float32", {0.10, 0.10, 0.95, 0.5},
                                                      {5e-4, 1.5e-3, 0.07, 5e-4}},
                                           FolderCase{"tiny-int8", {0.10, 0.10, 0.95, 0.5},
                                                      {2.5e-3, 1.5e-2, 0.15, 0.3}}),
                         [](const auto& info) { return info.param.folder[5] == 'f' ? "float32" : "int8"; });

}  // namespace
}  // namespace delvanook
