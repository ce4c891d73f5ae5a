/*
 * Tests the wake word listener from the microphone block to the callback, using a fake audio
 * backend and a scorer that answers from a script. A delivered block is mixed to mono, resampled
 * and amplified where needed, scored, and compared with the active words before the callback hears
 * of it. Models must be loaded before start, and detections shortly after a start or resume are
 * suppressed, so several tests sleep before they deliver a scoring chunk. The scorer and the list
 * of detections each have their own mutex, because listener callbacks and the test body share
 * them.
 */
#include "infra/wakeword/wakeword_listener.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "infra/audio/fake_audio_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scores from a script, one map per chunk (the last one repeats); remembers every chunk.
class ScriptedScorer final : public KeywordScorer {
 public:
  // Takes the next entry of the script but never removes the last one. With {0.9}, {0.0} the first
  // chunk scores 0.9 and each later one 0.0, so a test can deliver more chunks without another
  // hit. The chunk is copied because the span is only borrowed for the call.
  std::map<std::string, double> predict(std::span<const std::int16_t> chunk) override {
    std::lock_guard lock(mutex);
    chunks.emplace_back(chunk.begin(), chunk.end());
    // Without a script both words score zero, so tests that only look at the audio path cause no
    // detections.
    if (script.empty()) return {{"stop", 0.0}, {"zapis", 0.0}};
    auto s = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return s;
  }
  void reset() override {
    std::lock_guard lock(mutex);
    ++resets;
  }
  std::vector<std::string> model_names() const override { return {"stop", "zapis"}; }

  // Guards the script, the chunks and the reset count. A test must release it before delivering
  // audio: predict takes it as well, and locking a std::mutex twice on one thread is undefined.
  std::mutex mutex;
  std::vector<std::map<std::string, double>> script;
  std::vector<std::vector<std::int16_t>> chunks;
  int resets = 0;
};

class WakeWordListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<test::FakeAudioBackend>();
    fake->devices = {test::input_device("mic", 0, 1, 48000.0)};
    fake->default_input = 0;
    // Both rules return 0, which accepts any stream request. A test replaces one of them to make
    // the device refuse a rate.
    fake->open_rule = [](const BackendStreamRequest&) { return 0; };
    fake->probe_rule = [](const BackendStreamRequest&) { return 0; };
    devices = std::make_shared<AudioDevices>(fake, std::make_shared<GenericCaptureRules>());
    // A model folder the listener accepts; the scorer itself is scripted.
    for (const char* f : {"melspectrogram.onnx", "embedding_model.onnx"}) std::ofstream(dir.path() / f) << "x";
    if (!copy_real_classifiers()) GTEST_SKIP() << "keyword models not fetched";
  }

  std::unique_ptr<WakeWordListener> make(int consecutive = 2) {
    WakeWordListenerOptions o;
    // Detections may arrive on another thread, so the word is stored under the lock and the
    // waiting test is woken.
    o.on_wakeword = [this](const std::string& w) {
      std::lock_guard lock(mutex);
      detected.push_back(w);
      cv.notify_all();
    };
    o.model_dir = dir.path();
    o.consecutive_chunks = consecutive;
    o.gain = 15.0;
    // Warm-up is switched off, but the quiet period after a start still applies and has to be
    // waited out.
    o.warmup_sec = 0.0;
    // The factory puts the scripted scorer in place of the real engine. The listener still looks
    // through the model folder first, so the files there must pass its checks.
    o.make_engine = [this](const fs::path&, const fs::path&, const std::vector<fs::path>&) {
      return std::unique_ptr<KeywordScorer>(std::make_unique<ScorerRef>(scorer));
    };
    return std::make_unique<WakeWordListener>(devices, o);
  }

  // Forwards to the shared scripted scorer (the listener owns its engine).
  struct ScorerRef final : KeywordScorer {
    // Ownership is shared: the listener may destroy its engine while the fixture goes on reading
    // the recorded chunks and resets.
    explicit ScorerRef(std::shared_ptr<ScriptedScorer> s) : s(std::move(s)) {}
    std::map<std::string, double> predict(std::span<const std::int16_t> c) override { return s->predict(c); }
    void reset() override { s->reset(); }
    std::vector<std::string> model_names() const override { return s->model_names(); }
    std::shared_ptr<ScriptedScorer> s;
  };

  void deliver(const std::vector<float>& block) {
    // The number of values is passed as the number of frames, so this helper fits one-channel
    // float blocks only.
    fake->deliver(block.data(), static_cast<unsigned long>(block.size()));
  }

  bool wait_detected(std::size_t n) {
    std::unique_lock lock(mutex);
    // The condition looks at the list itself, so a detection that came before the wait counts too.
    // After five seconds without enough of them the result is false.
    return cv.wait_for(lock, 5s, [&] { return detected.size() >= n; });
  }

  // Classifier files the listener picks up: "zapis.onnx" and "stop.onnx" made from a real
  // classifier when the package's models are there.
  bool copy_real_classifiers() {
    const fs::path src = fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "keyword";
    if (!fs::exists(src / "hey_jarvis_v0.1.onnx")) return false;
    // The same real classifier is copied under two names. The listener checks whether a file is a
    // keyword classifier, so a dummy file would not do; the scores still come from the script.
    fs::copy_file(src / "hey_jarvis_v0.1.onnx", dir.path() / "zapis.onnx");
    fs::copy_file(src / "hey_jarvis_v0.1.onnx", dir.path() / "stop.onnx");
    return true;
  }

  test::TempDir dir;
  std::shared_ptr<test::FakeAudioBackend> fake;
  std::shared_ptr<AudioDevices> devices;
  std::shared_ptr<ScriptedScorer> scorer = std::make_shared<ScriptedScorer>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> detected;
  test::LogCapture logs{"wakeword"};
};

TEST_F(WakeWordListenerTest, LoadReportsMissingModels) {
  auto listener = make();
  // The folder is read when the models are loaded, not when the listener is made, so removing a
  // file at this point still has an effect.
  fs::remove(dir.path() / "embedding_model.onnx");
  auto s = listener->load_models();
  EXPECT_EQ(s.message(), "Feature model not found: " + (dir.path() / "embedding_model.onnx").string());
  std::ofstream(dir.path() / "embedding_model.onnx") << "x";
  // Both feature models are present again, so this reaches the next check, for classifiers. The
  // text file shows that other file types do not count as models.
  fs::remove(dir.path() / "zapis.onnx");
  fs::remove(dir.path() / "stop.onnx");
  std::ofstream(dir.path() / "notes.txt") << "not a model";
  s = listener->load_models();
  EXPECT_EQ(s.message(), "No wake word models found in " + dir.path().string());
  EXPECT_FALSE(listener->is_loaded());
  // Starting without loaded models does not throw; it logs a message and the listener stays
  // stopped.
  listener->start({{"zapis"}});
  EXPECT_FALSE(listener->is_running());
  EXPECT_TRUE(logs.contains("Cannot start: OWW models not loaded"));
}

TEST_F(WakeWordListenerTest, ForeignModelsInTheFolderAreSkippedWithAWarning) {
  // These options have no make_engine, so the real engine is built. That is why the placeholder
  // feature models written by SetUp are overwritten with real ones.
  WakeWordListenerOptions o;
  o.model_dir = dir.path();
  const fs::path src = fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "keyword";
  fs::copy_file(src / "melspectrogram.onnx", dir.path() / "melspectrogram.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(src / "embedding_model.onnx", dir.path() / "embedding_model.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(src / "silero_vad.onnx", dir.path() / "silero_vad.onnx");
  WakeWordListener listener(devices, o);
  ASSERT_TRUE(listener.load_models().ok());
  EXPECT_TRUE(logs.contains("Skipping silero_vad.onnx: not a keyword classifier"));
  EXPECT_TRUE(logs.contains("Wake word models loaded: stop, zapis"));
  // Two scores for two accepted classifiers: the skipped file did not reach the engine.
  EXPECT_EQ(listener.predict(std::vector<std::int16_t>(1280, 0)).size(), 2u);
}

TEST_F(WakeWordListenerTest, RelativeFolderIsTakenFromTheResourceDirectory) {
  WakeWordListenerOptions o;
  o.model_dir = "wakeword_data/models";
  o.resource_dir = dir.path();
  WakeWordListener listener(devices, o);
  // The folder does not exist, which is fine: resolving only joins the paths.
  EXPECT_EQ(listener.resolved_model_dir(), dir.path() / "wakeword_data" / "models");
}

TEST_F(WakeWordListenerTest, A48kHzDeviceGetsBlocksOf3840AndOneChunkPerBlock) {
  // The device refuses 16 kHz, so the listener has to open it at its own 48 kHz and resample.
  fake->probe_rule = [](const BackendStreamRequest& r) { return r.samplerate == 16000.0 ? test::PA_INVALID_RATE : 0; };
  auto listener = make();
  ASSERT_TRUE(listener->load_models().ok());
  listener->start({{"zapis"}});
  ASSERT_TRUE(listener->is_running());
  ASSERT_FALSE(fake->opens.empty());
  EXPECT_EQ(fake->opens.back().samplerate, 48000.0);
  // The block grows with the rate: 1280 samples at 16 kHz last 80 ms, and so do 3840 at 48 kHz.
  // With the ratio 1:3 each block gives exactly one chunk.
  EXPECT_EQ(fake->opens.back().blocksize, 3840u);
  EXPECT_EQ(listener->resample_ratio(), std::make_pair(1, 3));
  EXPECT_TRUE(logs.contains("Device default doesn't support 16000Hz, using 48000Hz with resampling"));
  deliver(std::vector<float>(3840, 0.1f));
  EXPECT_EQ(listener->processed_chunks(), 1);
  deliver(std::vector<float>(3840, 0.1f));
  EXPECT_EQ(listener->processed_chunks(), 2);
  std::lock_guard lock(scorer->mutex);
  ASSERT_EQ(scorer->chunks.back().size(), 1280u);
  // 0.1 gets the adaptive gain towards RMS 3500.
  EXPECT_NEAR(scorer->chunks.back()[640], 3500, 40);
}

TEST_F(WakeWordListenerTest, DetectionReachesTheCallbackAndFilteredWordsDoNot) {
  auto listener = make(2);
  ASSERT_TRUE(listener->load_models().ok());
  listener->start({{"zapis"}});
  ASSERT_TRUE(listener->is_running());
  // The device is listed with 48 kHz but accepts 16 kHz here, so the stream opens at 16 kHz and
  // needs no resampling.
  EXPECT_EQ(fake->opens.back().samplerate, 16000.0);
  EXPECT_EQ(fake->opens.back().blocksize, 1280u);
  // The first second after start is excluded; wait it out with chunks that score nothing.
  std::this_thread::sleep_for(1100ms);
  {
    std::lock_guard lock(scorer->mutex);
    // The first chunk scores high for "stop", which is not an active word, and is filtered. The
    // next two give "zapis" 0.4 and 0.45: one such chunk is not enough, the second in a row fires.
    // The last chunk scores zero, so nothing follows.
    scorer->script = {{{"stop", 0.95}, {"zapis", 0.0}}, {{"stop", 0.0}, {"zapis", 0.4}},
                      {{"stop", 0.0}, {"zapis", 0.45}}, {{"stop", 0.0}, {"zapis", 0.0}}};
  }
  for (int i = 0; i < 4; ++i) deliver(std::vector<float>(1280, 0.0f));
  ASSERT_TRUE(wait_detected(1));
  std::lock_guard lock(mutex);
  EXPECT_EQ(detected, (std::vector<std::string>{"zapis"}));
  EXPECT_TRUE(logs.contains("FILTERED"));
  // The logged score is that of the chunk that completed the run, 0.45, not an average of the two.
  EXPECT_TRUE(logs.contains("Wake word detected: 'zapis' (score=0.450, consec=2)"));
}

TEST_F(WakeWordListenerTest, PausedDetectionKeepsScoringWithoutFiring) {
  auto listener = make(2);
  ASSERT_TRUE(listener->load_models().ok());
  listener->start({{"zapis"}});
  std::this_thread::sleep_for(1100ms);
  // With false the stream stays open, so the listener still counts as running and goes on scoring
  // chunks.
  listener->pause_detection(false);
  EXPECT_TRUE(listener->is_running());
  {
    std::lock_guard lock(scorer->mutex);
    // This 0.9 would fire if detection were active. The later check for exactly one detection
    // shows that it was dropped and not kept for the resume.
    scorer->script = {{{"zapis", 0.9}}, {{"zapis", 0.0}}};
  }
  deliver(std::vector<float>(1280, 0.0f));
  EXPECT_EQ(listener->processed_chunks(), 1) << "the engine keeps its state warm";
  // The stream was never closed, so the next chunk can fire at once, without the wait that a
  // restart needs.
  listener->resume_detection(std::vector<std::string>{"zapis"});
  {
    std::lock_guard lock(scorer->mutex);
    scorer->script = {{{"zapis", 0.9}}, {{"zapis", 0.0}}};
  }
  deliver(std::vector<float>(1280, 0.0f));
  ASSERT_TRUE(wait_detected(1));
  EXPECT_EQ(detected.size(), 1u);
}

TEST_F(WakeWordListenerTest, ReleasedStreamDropsLateBuffersAndResumeRestarts) {
  auto listener = make(2);
  ASSERT_TRUE(listener->load_models().ok());
  listener->start({{"zapis"}});
  // The number identifies the stream that is about to be closed. It has to be read before the
  // pause so that a late buffer can be handed in under it.
  const long long old_generation = listener->generation();
  listener->pause_detection(true);
  EXPECT_FALSE(listener->is_running());
  EXPECT_EQ(fake->open_streams, 0) << "the microphone is free for the recording";
  EXPECT_TRUE(logs.contains("Wake word detection paused (stream released)"));
  // A buffer the old stream still had in flight is dropped.
  const std::vector<float> late(1280, 0.5f);
  CaptureBlock block{late.data(), SampleFormat::float32, late.size(), 1, 16000};
  // The buffer is handed in directly under the old number, as a late driver callback would do it.
  // The count stays at 0, so it is not even scored.
  listener->on_buffer(block, old_generation);
  EXPECT_EQ(listener->processed_chunks(), 0);

  // Counting from here leaves out the resets of the first start, so exactly one more belongs to
  // the resume.
  const int resets_before = scorer->resets;
  // The second argument marks this start as a resume. It opens a new stream, ends the pause and
  // resets the engine, so audio from before the gap cannot add to a score.
  listener->start({{"zapis"}}, true);
  EXPECT_TRUE(listener->is_running());
  EXPECT_FALSE(listener->is_paused());
  EXPECT_EQ(scorer->resets, resets_before + 1);
  EXPECT_EQ(fake->open_streams, 1);
  // After a resume the exclusion is half a second.
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard lock(scorer->mutex);
    // With two consecutive chunks configured, a single 0.9 still fires: a score this high does not
    // wait for a second chunk, unlike the 0.4 in the detection test.
    scorer->script = {{{"zapis", 0.9}}, {{"zapis", 0.0}}};
  }
  deliver(std::vector<float>(1280, 0.0f));
  ASSERT_TRUE(wait_detected(1));
  listener->stop();
  // Stopping a stopped listener has no further effect, so callers need not check first.
  listener->stop();
  EXPECT_FALSE(listener->is_running());
  EXPECT_EQ(fake->open_streams, 0);
}

TEST_F(WakeWordListenerTest, StereoInt16BuffersAreAveragedAndScaled) {
  fake->probe_rule = [](const BackendStreamRequest&) { return 0; };
  auto listener = make();
  ASSERT_TRUE(listener->load_models().ok());
  // Started without a word list, as this test only looks at the samples that reach the scorer.
  listener->start();
  // Two channels, int16: the mean of 3277 and -3277 is 0; a single channel at 3277 is 0.1.
  std::vector<std::int16_t> stereo(2 * 1280);
  for (std::size_t i = 0; i < 1280; ++i) {
    // The mean of 6554 and 0 is 3277, a level of 0.1 in the mono signal.
    stereo[2 * i] = 6554;
    stereo[2 * i + 1] = 0;
  }
  CaptureBlock block{stereo.data(), SampleFormat::int16, 1280, 2, 16000};
  // The fixture's deliver sends float blocks of one channel, so this block goes to on_buffer
  // directly. It carries the current generation, otherwise it would be dropped as a late buffer.
  listener->on_buffer(block, listener->generation());
  std::lock_guard lock(scorer->mutex);
  // The 2560 values are 1280 frames of two channels and must give one chunk. Read as a single
  // channel they would make two.
  ASSERT_EQ(scorer->chunks.size(), 1u);
  // RMS 0.1 gets gain 3500 / (0.1 x 32767).
  EXPECT_NEAR(scorer->chunks[0][0], 3500, 5);
}

TEST_F(WakeWordListenerTest, DeviceChangesForgetTheLastWorkingDevice) {
  // The order of this list gives the device numbers used below: 0 is "a" and 1 is "b".
  fake->devices = {test::input_device("a", 0, 1, 16000.0), test::input_device("b", 0, 1, 16000.0)};
  auto listener = make();
  ASSERT_TRUE(listener->load_models().ok());
  // The first start opens device 1 and so gives the listener a working device to remember.
  listener->set_device(1);
  listener->start();
  EXPECT_EQ(fake->opens.back().device, 1);
  listener->stop();
  listener->set_device(0);
  listener->start();
  EXPECT_EQ(fake->opens.back().device, 0) << "a new device choice forgets the cached one";
  listener->stop();
  // After a hot-plug the cached device is forgotten as well.
  listener->set_device(1);
  listener->on_devices_changed();
  listener->start();
  EXPECT_EQ(fake->opens.back().device, 1);
  // The message is absent from the whole test, so neither the new choice nor the start after the
  // hot-plug went through the remembered device.
  EXPECT_FALSE(logs.contains("trying cached working device"));
}

}  // namespace
}  // namespace delvanook
