// Choosing, loading, warming up and replacing the recogniser; backend switching.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/support/app_fixture.h"
#include "common/wav_file.h"
#include "core/asr/gigaam_transcriber.h"

namespace delvanook {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Adds nothing to the application fixture. Its fields, such as the configuration, the available
// models and the download result, have to be set before start_and_wait_for_load(), which builds
// and starts the application from them.
class ModelLoadingTest : public test::AppFixture {};

// Checks which recogniser "auto" settles on for combinations of device, CUDA runtime, probe result
// and language.
TEST_F(ModelLoadingTest, AutoBackendResolution) {
  struct Case {
    const char* device;
    bool cuda_runtime;
    bool probe_fails;
    const char* lang;
    const char* backend;
  };
  // A working GPU gives Whisper. Without one, "ru" and "auto" go to GigaAM, while "en" and both
  // spellings of the mixed mode stay with Whisper. In the last row the runtime is present but the
  // probe fails, so it counts as having no GPU.
  const Case cases[] = {
      {"cuda", true, false, "ru", "whisper"},     {"cuda", false, false, "ru", "gigaam"},
      {"cuda", false, false, "ru+en", "whisper"}, {"cuda", false, false, "ru-en", "whisper"},
      {"cuda", false, false, "en", "whisper"},    {"cuda", false, false, "auto", "gigaam"},
      {"cpu", true, false, "ru", "gigaam"},       {"cuda", true, true, "ru", "gigaam"},
  };
  gigaam_available = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.lang + (c.cuda_runtime ? " runtime" : "") +
                 (c.probe_fails ? " probe-fails" : ""));
    config.asr_backend = "auto";
    config.device = c.device;
    config.language_mode = c.lang;
    cuda_runtime = c.cuda_runtime;
    probe_fails = c.probe_fails;
    // The counters belong to the fixture and would add up over the rows, while the checks below
    // expect exactly one load in each.
    whisper_sources.clear();
    gigaam_variants.clear();
    start_and_wait_for_load();
    EXPECT_TRUE(app->model_loaded().is_set());
    const bool whisper = std::string(c.backend) == "whisper";
    EXPECT_EQ(whisper_sources.size(), whisper ? 1u : 0u);
    EXPECT_EQ(gigaam_variants.size(), whisper ? 0u : 1u);
    // All three conditions are needed, so the expected log line says False for the "cpu" row even
    // though a CUDA runtime is present.
    const bool gpu = c.cuda_runtime && !c.probe_fails && std::string(c.device) == "cuda";
    EXPECT_TRUE(app_log->contains(std::string("auto-mode resolved: backend=") + c.backend +
                                  " (gpu=" + (gpu ? "True" : "False") + ", lang=" + c.lang + ")"));
    stop_app();
  }
}

// Starts with Whisper configured and the first run still pending, and must end with GigaAM: on a
// first run without a GPU the choice overrides the configured backend. A real transcriber then
// reads a recorded clip.
TEST_F(ModelLoadingTest, FirstRunWithoutGpuEndsInAWorkingGigaamRecogniser) {
  const auto standin = std::filesystem::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model" / "v3";
  config.first_run_done = false;
  config.asr_backend = "whisper";
  // Replaces the model lookup and the recogniser factory before the application is built. The path
  // is captured by value, as the inner function is kept after this one has returned.
  customise_components = [standin](AppComponents& c) {
    c.model_locator.gigaam_model_path = [standin](const std::string&) { return std::optional(standin); };
    c.make_gigaam_recognizer = [](const std::string& variant, const std::string& language,
                                  const std::optional<std::filesystem::path>& path) {
      GigaamTranscriberOptions o;
      o.model_size = variant;
      o.language = language;
      o.model_path = path;
      return std::make_shared<GigaamTranscriber>(o);
    };
  };
  start_and_wait_for_load();
  // On failure this prints the tray's text, which carries the load error.
  ASSERT_TRUE(app->model_loaded().is_set()) << tray->last_state()->second;
  EXPECT_EQ(tray->last_state()->first, TrayState::IDLE);
  const auto recognizer = app->context().recognizer.current();
  // The cast shows that the published recogniser is the real class and not one of the fixture's
  // fakes.
  const auto* gigaam = dynamic_cast<const GigaamTranscriber*>(recognizer.get());
  ASSERT_NE(gigaam, nullptr);
  EXPECT_EQ(gigaam->model_size(), "v3-e2e-rnnt");
  EXPECT_TRUE(app_log->contains("Loading GigaAM model (v3-e2e-rnnt) from " + standin.string()));
  const auto clip = read_wav(std::filesystem::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model" / "goldens" / "clip.wav");
  const auto result = recognizer->transcribe(clip.samples);
  EXPECT_TRUE(result.success);
  // Looks for one word instead of the full text, so small differences in the transcription do not
  // fail the test.
  EXPECT_NE(result.text.find("сервер"), std::string::npos) << result.text;
}

TEST_F(ModelLoadingTest, GigaamAbsentFromTheBuildFailsThroughTheErrorPath) {
  config.asr_backend = "auto";
  config.language_mode = "ru";
  // Returns once the load attempt is over, whether or not it succeeded; the checks below rely on
  // that to look at the failure.
  start_and_wait_for_load();
  EXPECT_FALSE(app->model_loaded().is_set());
  EXPECT_EQ(app->context().recognizer.current(), nullptr);
  ASSERT_TRUE(tray->last_state());
  EXPECT_EQ(tray->last_state()->first, TrayState::ERROR);
  EXPECT_EQ(tray->last_state()->second, "GigaAM backend is not available in this build");
  EXPECT_TRUE(app_log->contains("Failed to load model: GigaAM backend is not available in this build"));
}

TEST_F(ModelLoadingTest, HybridDownloadFailureLeavesTheErrorAndNoModel) {
  config.asr_backend = "hybrid";
  gigaam_available = true;
  // With no local models the load has to go through the download, which is set to fail on the next
  // line.
  local_models.clear();
  download_result = Status::error(ErrorKind::network, "mirror unreachable");
  start_and_wait_for_load();
  EXPECT_EQ(downloads, 1);
  // Nothing was even constructed: the failed download ends the load before the Whisper factory is
  // called.
  EXPECT_TRUE(whisper_sources.empty());
  EXPECT_FALSE(app->model_loaded().is_set());
  EXPECT_EQ(app->context().recognizer.current(), nullptr);
  EXPECT_EQ(tray->last_state(), std::make_pair(TrayState::ERROR, std::string("mirror unreachable")));
  EXPECT_TRUE(app_log->contains("Hybrid: Whisper model download failed: mirror unreachable"));
}

TEST_F(ModelLoadingTest, DownloadedModelIsBuiltFromItsLocalFolder) {
  local_models.clear();
  start_and_wait_for_load();
  EXPECT_EQ(downloads, 1);
  ASSERT_EQ(whisper_sources.size(), 1u);
  // The recogniser gets the downloaded folder as its source, not the bare model name.
  EXPECT_EQ(whisper_sources[0], (dir / "models" / "large-v3-turbo").string());
  EXPECT_TRUE(app->model_loaded().is_set());
}

TEST_F(ModelLoadingTest, WhisperLoadFailureShowsTheRecognisersMessage) {
  // The next Whisper built is this fake, whose load fails with the given status. The same text
  // must reach both the tray and the log, and the recogniser must not be published.
  next_whisper.push_back(
      std::make_shared<test::FakeRecognizer>(false, Status::error(ErrorKind::out_of_memory, "out of memory")));
  start_and_wait_for_load();
  EXPECT_FALSE(app->model_loaded().is_set());
  EXPECT_EQ(app->context().recognizer.current(), nullptr);
  EXPECT_EQ(tray->last_state(), std::make_pair(TrayState::ERROR, std::string("out of memory")));
  EXPECT_TRUE(app_log->contains("Failed to load model: out of memory"));
}

// Ties the ready message to the backend, device and hotkey in use, and checks the passes made
// during warm-up.
TEST_F(ModelLoadingTest, ReadyNotificationAndWarmUp) {
  struct Case {
    const char* backend;
    bool gpu;
    const char* hotkey;
    const char* body;
    std::vector<std::size_t> clip_samples;  // silent clips of the warm-up, hint "ru"
    const char* quality;
  };
  // An empty hotkey is announced as shift + shift. Whisper on a GPU warms up with three clips and
  // uses "fast"; the two CPU cases use a single clip and "cpu_fast".
  const Case cases[] = {
      {"gigaam", false, "", "Нажмите shift + shift для записи. Backend: Gigaam (CPU).", {16000}, "cpu_fast"},
      {"whisper", true, "ctrl+space", "Нажмите ctrl + space для записи. Backend: Whisper (GPU).",
       {16000, 80000, 160000}, "fast"},
      {"whisper", false, "shift+shift", "Нажмите shift + shift для записи. Backend: Whisper (CPU).", {16000},
       "cpu_fast"},
  };
  gigaam_available = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    config.asr_backend = c.backend;
    config.hotkey = c.hotkey;
    config.notifications = true;
    // A mixed mode on purpose: the silent clips must still carry the plain hint "ru", and the
    // final pass must use "ru+en".
    config.language_mode = "ru+en";
    whisper_gpu = c.gpu;
    built.clear();
    start_and_wait_for_load();
    ASSERT_TRUE(app->model_loaded().is_set());
    // The notification follows the idle state on the loader thread.
    ASSERT_TRUE(test::wait_until([this] {
      // The notification is added by the loader thread, so the list is read under the tray's lock
      // while waiting.
      std::lock_guard lock(tray->mutex);
      return !tray->notifications.empty();
    }));
    ASSERT_EQ(tray->notifications.size(), 1u);
    EXPECT_EQ(tray->notifications[0].title, "DelvaNook готов");
    EXPECT_EQ(tray->notifications[0].body, c.body);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(app->context().recognizer.current(), built[0]);
    const auto calls = built[0]->calls();
    // One more call than there are clips: the last one goes through the language mode. The GPU
    // case therefore makes 3 + 1 = 4 passes and the CPU cases 1 + 1 = 2, the number also expected
    // in the log.
    ASSERT_EQ(calls.size(), c.clip_samples.size() + 1);
    for (std::size_t i = 0; i < c.clip_samples.size(); ++i) {
      EXPECT_EQ(calls[i].samples, c.clip_samples[i]);
      EXPECT_EQ(calls[i].language, "ru");
      EXPECT_FALSE(calls[i].use_internal_vad);
      EXPECT_EQ(calls[i].quality, c.quality);
    }
    EXPECT_TRUE(calls.back().with_mode);
    EXPECT_EQ(calls.back().language, "ru+en");
    EXPECT_EQ(calls.back().quality, c.quality);
    EXPECT_TRUE(app_log->contains("(" + std::to_string(calls.size()) + " passes)"));
    stop_app();
  }
}

// Diarization is optional: when it cannot be loaded, the layer stays null and dictation remains
// ready.
TEST_F(ModelLoadingTest, DiarizationThatFailsToLoadLeavesTheModelReady) {
  config.diarization_enabled = true;
  start_and_wait_for_load();
  EXPECT_TRUE(app->model_loaded().is_set());
  EXPECT_EQ(app->context().diarization_layer(), nullptr);
  // The failure may be logged after the model is already marked as loaded, so the test waits for
  // it before checking the full text.
  EXPECT_TRUE(test::wait_until([this] { return app_log->contains("Diarization load failed"); }));
  EXPECT_TRUE(app_log->contains("Diarization load failed: speaker diarization is not available in this build"));
}

TEST_F(ModelLoadingTest, WakeWordListenerStartsAfterTheLoad) {
  config.wakeword_enabled = true;
  start_and_wait_for_load();
  ASSERT_TRUE(test::wait_until([this] { return app->context().wakeword_listener() == listener; }));
  ASSERT_EQ(listener->starts.size(), 1u);
  // The listener receives the transliterated keyword, while the log line shows the word in
  // Cyrillic.
  EXPECT_EQ(listener->starts[0].first, std::vector<std::string>{"zapis"});
  EXPECT_TRUE(app_log->contains("Wake word listener active (listening for 'запись')"));
  // Switching off has three effects checked below: the context lets go of the listener, the
  // listener is stopped exactly once, and the setting is changed.
  app->models().on_wakeword_toggle(false);
  EXPECT_EQ(app->context().wakeword_listener(), nullptr);
  EXPECT_EQ(listener->stops, 1);
  EXPECT_FALSE(app->config().snapshot().wakeword_enabled);
}

TEST_F(ModelLoadingTest, BackendChangeToTheSameValueDoesNothing) {
  start_and_wait_for_load();
  // Comparing the number of tray states shows that the ignored change did not even flash a loading
  // state.
  const auto states = tray->state_list().size();
  app->models().on_asr_backend_change("whisper");
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(tray->state_list().size(), states);
  EXPECT_FALSE(app_log->contains("ASR backend changed to"));
}

TEST_F(ModelLoadingTest, BackendChangeWithoutARecogniserLoadsInProcess) {
  config.asr_backend = "gigaam";  // not in this build: the first load fails
  start_and_wait_for_load();
  // The precondition for this path: with no recogniser published, the backend can be changed
  // without restarting the process.
  ASSERT_FALSE(app->model_loaded().is_set());
  app->models().on_asr_backend_change("whisper");
  ASSERT_TRUE(app->model_loaded().wait(20.0));
  // Idle follows the model-loaded gate.
  ASSERT_TRUE(test::wait_until([this] { return tray->has_state(TrayState::IDLE); }));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(whisper_sources.size(), 1u);
  EXPECT_NE(app->context().recognizer.current(), nullptr);
  // Reads the file back from disk, so the choice must have been saved and not just held in memory.
  EXPECT_EQ(Config::load(dir / "config.json").asr_backend, "whisper");
  const auto states = tray->state_list();
  // The failed first load has left its own states, so only the last two are compared: loading
  // again, then idle.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[states.size() - 2].first, TrayState::LOADING);
  EXPECT_EQ(states.back().first, TrayState::IDLE);
}

// Once a recogniser is loaded, a change of backend goes through a process restart. The second case
// makes that restart fail, which must show as an error with the restart's own message.
TEST_F(ModelLoadingTest, BackendChangeWithALoadedRecogniserRestartsTheProcess) {
  struct Case {
    Status restart;
    TrayState final_state;
  };
  const Case cases[] = {{Status::success(), TrayState::LOADING},
                        {Status::error(ErrorKind::unavailable, "helper missing"), TrayState::ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart.message());
    restarts = 0;
    restart_result = c.restart;
    start_and_wait_for_load();
    app->models().on_asr_backend_change("cascade");
    EXPECT_EQ(restarts, 1);
    // The single entry is the first load of this round.
    EXPECT_EQ(whisper_sources.size(), 1u);  // no in-process reload
    EXPECT_EQ(tray->last_state(), std::make_pair(c.final_state, c.restart.message()));
    // Holds in both cases, so the new choice is stored even when the restart fails.
    EXPECT_EQ(app->config().snapshot().asr_backend, "cascade");
    stop_app();
    // The fixture lives on for the next round, which again expects exactly one load.
    whisper_sources.clear();
  }
}

// Holds one load open and starts another, to show that loads run one after the other and that the
// old recogniser stays in use until its replacement is ready.
TEST_F(ModelLoadingTest, ReloadPublishesOnlyAfterWarmUpAndLoadsNeverOverlap) {
  start_and_wait_for_load();
  const auto first = app->context().recognizer.current();
  ASSERT_NE(first, nullptr);
  auto slow = std::make_shared<test::FakeRecognizer>();
  // Makes this fake's load signal that it has begun and then block until load_gate is set, which
  // gives the test a stable moment to look at.
  slow->hold_load = true;
  next_whisper.push_back(slow);
  std::thread reload([this] { app->models().reload_transcriber_async(); });
  std::thread second([this, slow] {
    // Waits until the reload is inside its load, so the second request is certain to arrive while
    // the first is in progress.
    slow->loading.wait();
    app->models().load_model_async();
  });
  ASSERT_TRUE(slow->loading.wait(20.0));
  // While the new model loads, sessions keep the old one and no second load has begun.
  EXPECT_EQ(app->context().recognizer.current(), first);
  // One source from the initial load and one from the held reload. A third here would mean that
  // the second request had begun too early.
  EXPECT_EQ(whisper_sources.size(), 2u);
  // Has to come before the joins: the reload cannot return while its load is held, and the second
  // load waits for the reload.
  slow->load_gate.set();
  reload.join();
  second.join();
  // The second request was delayed and not dropped, so a third recogniser is built after the
  // reload ends.
  EXPECT_EQ(whisper_sources.size(), 3u);
  EXPECT_NE(app->context().recognizer.current(), first);
  EXPECT_NE(app->context().recognizer.current(), slow);  // the later load replaced it in turn
  EXPECT_FALSE(slow->calls().empty());  // warmed up before it was published
  EXPECT_EQ(tray->last_state()->first, TrayState::IDLE);
}

}  // namespace
}  // namespace delvanook
