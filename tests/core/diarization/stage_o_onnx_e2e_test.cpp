// The batch diarizer's trained stand-in segmentation model through the C++ runtime: the export
// against PyTorch goldens, the wrong-file check on a real 7-class export, and synthetic meetings
// of held-out voices scored by diarization error rate beside the streaming layer's pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/diarization/diarization_error.h"
#include "core/diarization/diarization_layer.h"
#include "core/diarization/pyannote_segmentation.h"
#include "core/diarization/stage_o_onnx.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

#include "golden_signal.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

const fs::path DATA = fs::path(DELVANOOK_TEST_DATA_DIR) / "diarization";
const fs::path ASSETS = DATA / "diarizen";
const fs::path MODELS = DATA / "models";
// What the committed stand-in must keep reaching on the first five meetings.
constexpr double DER_BOUND = 0.40;

nlohmann::json load_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing " + path.string());
  return nlohmann::json::parse(in);
}

// An asset root as the program ships it, with `segmentation` as the model.
fs::path make_root(const fs::path& dir, const fs::path& segmentation) {
  fs::create_directories(dir / "research/diarizen_onnx");
  fs::create_directories(dir / "assets/diarizen");
  fs::copy_file(segmentation, dir / STAGE_O_SEGMENTATION_FILE);
  fs::copy_file(ASSETS / "xvec_transform.npz", dir / STAGE_O_XVEC_FILE);
  fs::copy_file(ASSETS / "plda.npz", dir / STAGE_O_PLDA_FILE);
  return dir;
}

// espeak-ng speech trimmed as the training tools trim it: 10 ms frames within 40 dB of the loudest.
std::vector<float> trimmed_speech(const std::string& text, const std::string& voice, int speed, int pitch) {
  auto x = test::speak(text, voice, speed, pitch);
  for (auto& v : x) v *= 0.7f;
  const std::size_t n = x.size() / 160;
  std::vector<double> rms(n);
  double top = 1e-12;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < 160; ++j) s += double(x[i * 160 + j]) * x[i * 160 + j] * 32768.0 * 32768.0;
    rms[i] = std::sqrt(s / 160 + 1e-9);
    top = std::max(top, rms[i]);
  }
  std::size_t a = n, b = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (20 * std::log10(rms[i] / top) > -40.0) a = std::min(a, i), b = i + 1;
  if (a >= b) return {};
  return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(a * 160), x.begin() + static_cast<std::ptrdiff_t>(b * 160));
}

struct Meeting {
  std::vector<float> audio;
  std::vector<DiarizedSegment> reference;
  int speakers = 0;
};

Meeting synthesise(const nlohmann::json& m) {
  Meeting out;
  out.speakers = m["speakers"].get<int>();
  out.audio.assign(static_cast<std::size_t>(m["duration"].get<double>() * 16000) + 16000, 0.0f);
  for (const auto& t : m["turns"]) {
    const auto clip = trimmed_speech(t["text"].get<std::string>(), t["voice"].get<std::string>(), t["speed"].get<int>(),
                                     t["pitch"].get<int>());
    const auto start = static_cast<std::size_t>(t["start"].get<double>() * 16000);
    if (clip.empty() || start + clip.size() > out.audio.size()) continue;
    for (std::size_t i = 0; i < clip.size(); ++i) out.audio[start + i] += clip[i];
    out.reference.push_back({start / 16000.0, (start + clip.size()) / 16000.0, t["speaker"].get<int>()});
  }
  return out;
}

class StageOStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ASSETS / "diarizen_segmentation.onnx") || !fs::exists(MODELS / "speaker-embedding.onnx"))
      GTEST_SKIP() << "stand-in models not present";
  }
  StageOOnnxOptions options(const fs::path& root) const {
    StageOOnnxOptions o;
    o.device = "cpu";
    o.roots = {root};
    o.embedding_model_path = MODELS / "speaker-embedding.onnx";
    return o;
  }
  test::TempDir dir;
};

TEST_F(StageOStandIn, ExportMatchesPyTorchAndTheSevenClassFileIsRefused) {
  const auto golden = load_json(ASSETS / "diarizen_golden.json");
  SegmentationOptions so;
  so.model_path = ASSETS / "diarizen_segmentation.onnx";
  const PyannoteSegmentation seg(so);
  ASSERT_EQ(seg.num_frames(), golden["frames"].get<int>());
  ASSERT_EQ(seg.num_frames(), 499);
  ASSERT_EQ(seg.num_classes(), 11);
  EXPECT_EQ(seg.num_local_speakers(), 4);
  const auto probs = seg.infer(test::golden_signal(160000));
  const auto& rows = golden["logits_rows"];
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < 11; ++c) {
      const double want = std::exp(golden["logits"][r][c].get<double>());
      EXPECT_NEAR(probs.at(rows[r].get<std::size_t>(), c), want, 1e-4) << "row " << rows[r] << " class " << c;
    }

  StageOOnnx right(options(make_root(dir / "right", ASSETS / "diarizen_segmentation.onnx")));
  EXPECT_TRUE(right.load().first) << right.load_error();
  StageOOnnx wrong(options(make_root(dir / "wrong", ASSETS / "diarizen_7class.onnx")));
  EXPECT_EQ(wrong.load().second, "Expected 11-class DiariZen segmentation, got 7 — wrong ONNX file?");
}

TEST_F(StageOStandIn, MeetingsOfHeldOutVoicesBesideTheStreamingLayer) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  const auto meetings = load_json(DATA / "meetings.json")["meetings"];
  auto o = options(make_root(dir / "root", ASSETS / "diarizen_segmentation.onnx"));
  // Measurement aid: DELVANOOK_DIARIZATION_ALIGN=1 aligns the windows' local speakers.
  const char* align = std::getenv("DELVANOOK_DIARIZATION_ALIGN");
  o.align_local_speakers = align && std::string(align) == "1";
  StageOOnnx batch(o);
  ASSERT_TRUE(batch.load().first) << batch.load_error();
  DiarizationLayerOptions lo;
  lo.device = "cpu";
  lo.segmentation_path = MODELS / "segmentation-3.0.onnx";
  lo.embedder_paths["resnet34"] = MODELS / "speaker-embedding.onnx";
  DiarizationLayer layer(lo);
  ASSERT_TRUE(layer.is_loaded()) << layer.load_error();
  // The first five meetings keep the test short on two cores.
  double total = 0, errors_o = 0, errors_n = 0;
  int right_o = 0, n = 0;
  for (const auto& m : meetings) {
    if (n == 5) break;
    const auto meeting = synthesise(m);
    const auto hyp = batch.diarize_full_audio(meeting.audio);
    const auto der = diarization_error_rate(meeting.reference, hyp, 0.25);
    const auto der_n = diarization_error_rate(meeting.reference, layer.diarize_full_audio_stage_n(meeting.audio), 0.25);
    std::set<int> found;
    for (const auto& s : hyp) found.insert(s.speaker_id);
    ++n;
    right_o += static_cast<int>(found.size()) == meeting.speakers;
    total += der.total;
    errors_o += der.missed + der.false_alarm + der.confusion;
    errors_n += der_n.missed + der_n.false_alarm + der_n.confusion;
    std::printf("meeting %d: %.0f s, %d speakers; batch found %zu, DER %.1f %% (miss %.1f, fa %.1f, conf %.1f); "
                "streaming DER %.1f %%\n",
                n, meeting.audio.size() / 16000.0, meeting.speakers, found.size(), 100 * der.rate(),
                100 * der.missed / der.total, 100 * der.false_alarm / der.total, 100 * der.confusion / der.total,
                100 * der_n.rate());
  }
  const double der_o = errors_o / total, der_n = errors_n / total;
  std::printf("overall DER: batch %.1f %%, streaming %.1f %%; batch speaker count right in %d of %d\n", 100 * der_o,
              100 * der_n, right_o, n);
  // The aim is the streaming layer's 20 %; the committed stand-in misses speech (runs of a local
  // speaker break up, and turns under 1 s get no embedding and are dropped) and splits or merges
  // speakers in some meetings, so this bound guards what it reaches.
  EXPECT_LE(der_o, DER_BOUND);
}

}  // namespace
}  // namespace delvanook
