/*
 * Checks the diarization layer against a fake engine, so no model is run. A Fixture supplies the
 * temporary directory, the checkpoint file and a factory that counts how often the layer builds an
 * engine. The layer calls the factory, hands the engine a WAV built from the audio, and returns
 * the segments with integer speaker numbers; the fake keeps the WAV so the tests can inspect its
 * bytes.
 */
#include "core/diarization/diarizen_layer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Records the WAV it is given and answers with fixed labelled segments.
class FakeEngine final : public DiarizenEngine {
 public:
  std::vector<LabelledSegment> diarize_wav(const std::string& wav) override {
    // Stored before the failure check, so the WAV is recorded even when the call throws.
    seen = wav;
    if (fail) throw std::runtime_error("engine crashed");
    return answer;
  }
  std::string seen;
  bool fail = false;
  std::vector<LabelledSegment> answer;
};

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  int created = 0;
  DiarizenEngineFactory factory() {
    // Captures this, so the Fixture must outlive any layer that may still call the factory.
    return [this](const std::filesystem::path& ckpt, const std::filesystem::path&) -> std::unique_ptr<DiarizenEngine> {
      ++created;
      EXPECT_TRUE(ckpt.is_absolute());
      // The layer gets its own Forward object, which passes calls on to the shared FakeEngine; the
      // test can thus read seen or set fail while the layer holds the engine.
      struct Forward final : DiarizenEngine {
        std::shared_ptr<FakeEngine> e;
        std::vector<LabelledSegment> diarize_wav(const std::string& w) override { return e->diarize_wav(w); }
      };
      auto f = std::make_unique<Forward>();
      f->e = engine;
      return f;
    };
  }
  void checkpoint() { test::write_text(dir / "ckpt" / DIARIZEN_CHECKPOINT_FILE, "not read"); }
};

TEST(DiarizenLayerTest, PresenceCheckDecidesWhetherTheLayerIsLoaded) {
  Fixture f;
  test::LogCapture log("diarization");
  DiarizenLayer missing(f.dir / "ckpt", f.dir / "emb.bin", std::nullopt, f.factory());
  EXPECT_FALSE(missing.is_loaded());
  EXPECT_TRUE(log.contains("Stage O ckpt dir missing or incomplete at"));
  EXPECT_TRUE(missing.diarize_full_audio(std::vector<float>(16000, 0.1f)).empty());
  EXPECT_EQ(f.created, 0);
  DiarizenLayer default_dir(std::nullopt, std::nullopt, std::nullopt, {}, f.dir.path());
  EXPECT_FALSE(default_dir.is_loaded());

  f.checkpoint();
  DiarizenLayer present(f.dir / "ckpt", f.dir / "emb.bin", "cpu", f.factory());
  EXPECT_TRUE(present.is_loaded());
  // Without an engine (or an embedding model, which is never downloaded) the first use fails
  // and the layer stays unloaded.
  DiarizenLayer no_engine(f.dir / "ckpt", f.dir / "emb.bin", std::nullopt);
  EXPECT_TRUE(no_engine.diarize_full_audio(std::vector<float>(16000, 0.1f)).empty());
  EXPECT_FALSE(no_engine.is_loaded());
  EXPECT_EQ(no_engine.load_error(), "no engine for this checkpoint in this build");
  DiarizenLayer no_emb(f.dir / "ckpt", std::nullopt, std::nullopt, f.factory());
  EXPECT_TRUE(no_emb.diarize_full_audio(std::vector<float>(16000, 0.1f)).empty());
  EXPECT_FALSE(no_emb.is_loaded());
  // Still zero: present passed the presence check without building an engine, and no_emb failed
  // before it reached the factory.
  EXPECT_EQ(f.created, 0);
}

TEST(DiarizenLayerTest, EncodesTheAudioAndNumbersLabelsByFirstAppearance) {
  Fixture f;
  f.checkpoint();
  f.engine->answer = {{3.0, 4.0, "SPEAKER_07"}, {0.5, 2.0, "SPEAKER_02"}, {2.0, 3.0, "SPEAKER_07"}, {4.0, 5.0, "x"}};
  DiarizenLayer layer(f.dir / "ckpt", f.dir / "emb.bin", std::nullopt, f.factory());
  const std::vector<float> audio = {0.0f, 0.5f, -0.5f, 1.5f, -2.0f, 0.99999f, -0.00002f};
  const auto turns = layer.diarize_full_audio(audio);
  EXPECT_EQ(f.created, 1);
  // Engine order gives the numbers (SPEAKER_07 → 0), the result is sorted by start.
  EXPECT_EQ(turns, (std::vector<DiarizedSegment>{{0.5, 2.0, 1}, {2.0, 3.0, 0}, {3.0, 4.0, 0}, {4.0, 5.0, 2}}));
  const std::string& wav = f.engine->seen;
  ASSERT_EQ(wav.size(), 44u + 2 * audio.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  std::vector<std::int16_t> pcm(audio.size());
  std::memcpy(pcm.data(), wav.data() + 44, 2 * pcm.size());
  // Samples are clamped to -1..1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so
  // 16383, -2.0 gives -32767, and 0.99999 gives 32766.67 and so 32766, where rounding would give
  // 32767.
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{0, 16383, -16383, 32767, -32767, 32766, 0}));
  (void)layer.diarize_full_audio(audio);
  EXPECT_EQ(f.created, 1) << "one engine for the life of the layer";

  // 8 kHz input is brought to 16 kHz; an engine failure gives nothing but keeps the layer.
  (void)layer.diarize_full_audio(std::vector<float>(8000, 0.25f), 8000);
  // One second of input: 8000 samples become 16000, at two bytes each after the 44-byte header.
  EXPECT_EQ(f.engine->seen.size(), 44u + 2 * 16000);
  f.engine->fail = true;
  test::LogCapture log("diarization");
  EXPECT_TRUE(layer.diarize_full_audio(audio).empty());
  EXPECT_TRUE(log.contains("Stage O inference failed: engine crashed"));
  EXPECT_TRUE(layer.is_loaded());
}

}  // namespace
}  // namespace delvanook
