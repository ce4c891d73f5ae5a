/*
 * Runs the whole application on a background thread with its outer parts swapped for fakes, while
 * the dictation pipeline itself stays real. A test first adjusts the config and the fixture's
 * switches, then calls start_app(), which saves the config, builds the controller from
 * components() and waits for the tray to run. Sound goes in through play() and finished takes come
 * out in takes. The factories capture the fixture and write into it from the application's
 * threads, so the controller must be stopped before the fixture's members go away; TearDown sees
 * to that.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/delvanook_app.h"
#include "app/placeholders.h"
#include "app/support/app_fakes.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/fake_audio_backend.h"
#include "infra/audio/microphone_source.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook::test {

// A controller running on a thread of its own with recording fakes, a scripted audio library
// behind the real dictation pipeline, and a counting power hint. Shared by the tests of the
// dictation session and of model loading, which drive their group through app->session() and
// app->models() while the shell runs around it as in the program.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reference::register_all();
    power = std::make_shared<CountingPowerHint>();
    register_power_hint(power);
    LoggingOptions logging;
    logging.log_dir = dir / "logs";
    logging.console = false;
    setup_logging(logging);
    app_log = std::make_unique<LogCapture>("app");
    text_log = std::make_unique<LogCapture>("transcriber.session");

    audio = std::make_shared<FakeAudioBackend>();
    audio->devices = {input_device("Mic", 0, 1, 16000.0)};
    audio->default_input = 0;
    // Both rules give the same answer for all stream requests, so format and rate play no part
    // unless a test replaces them.
    audio->probe_rule = [](const BackendStreamRequest&) { return 0; };
    audio->open_rule = [](const BackendStreamRequest&) { return 0; };
    audio_devices = std::make_shared<AudioDevices>(audio, std::make_shared<GenericCaptureRules>());

    // These values live only in memory until start_app() writes them out, so a test that wants
    // others must change them before starting.
    config.first_run_done = true;
    config.crash_reports_enabled = false;
    config.asr_backend = "whisper";
    config.device = "cpu";
    config.notifications = false;
    config.progressive_gigaam_enabled = false;
    config.wakeword_enabled = false;
  }

  void TearDown() override {
    // The application goes first, because its threads still log and use the registry. The captures
    // are then dropped while logging is still up, and the registry is emptied last so nothing
    // leaks into the next test.
    stop_app();
    app_log.reset();
    text_log.reset();
    shutdown_logging();
    detail::reset_registry_for_tests();
  }

  // Most switches are read when a factory is called, so they can change while the application
  // runs. gigaam_available and customise_components are read here instead and have to be set
  // before start_app().
  AppComponents components() {
    AppComponents c;
    c.detect_capabilities = [this] {
      if (probe_fails) throw std::runtime_error("probe failed");
      Capabilities caps;
      caps.has_cuda_runtime = cuda_runtime;
      return caps;
    };
    c.make_overlay = [this] {
      auto o = std::make_unique<RecordingOverlay>();
      // Ownership leaves with the return; the fixture keeps a bare pointer for looking, valid only
      // until stop_app() destroys the application.
      overlay = o.get();
      return o;
    };
    c.make_tray = [this](TrayCallbacks, TrayValues) {
      auto t = std::make_unique<RecordingTray>();
      tray = t.get();
      return t;
    };
    c.model_locator.whisper_local_path = [this](const std::string& model) -> std::optional<std::filesystem::path> {
      std::lock_guard lock(mutex);
      // The set decides what counts as local, not the disk, and the returned path is not created
      // here. For "small" the answer is nothing until a successful download adds it, then
      // models/small under the temporary directory.
      if (!local_models.count(model)) return std::nullopt;
      return dir / "models" / model;
    };
    c.model_locator.ensure_whisper_model_available = [this](const std::string& model) {
      std::lock_guard lock(mutex);
      // Attempts are counted before the result is looked at, so failed downloads show up too, but
      // only a successful one makes the model local.
      ++downloads;
      if (download_result.ok()) local_models.insert(model);
      return download_result;
    };
    c.model_locator.whisper_repo = [](const std::string& model) { return "repo/" + model; };
    c.make_whisper_recognizer = [this](const std::string& source, Device, ComputeType) {
      std::lock_guard lock(mutex);
      whisper_sources.push_back(source);
      // Recognizers queued by the test are handed out in order, and once the queue is empty a
      // fresh one is made using whisper_gpu. The pointer is copied before the pop, and built keeps
      // it alive so the test can inspect it later.
      auto r = next_whisper.empty() ? std::make_shared<FakeRecognizer>(whisper_gpu) : next_whisper.front();
      if (!next_whisper.empty()) next_whisper.pop_front();
      built.push_back(r);
      return std::shared_ptr<Recognizer>(r);
    };
    // When this is off the factory stays unset, which is how a build without that backend looks to
    // the controller.
    if (gigaam_available) {
      c.make_gigaam_recognizer = [this](const std::string& variant, const std::string&,
                                        const std::optional<std::filesystem::path>&) {
        std::lock_guard lock(mutex);
        gigaam_variants.push_back(variant);
        auto r = std::make_shared<FakeRecognizer>(false);
        built.push_back(r);
        return std::shared_ptr<Recognizer>(r);
      };
    }
    c.make_pipeline = [this](std::shared_ptr<Recognizer> r, StreamingPipelineOptions o) {
      o.make_chunker = [] { return std::make_unique<SileroVAD>(std::make_unique<LevelModel>()); };
      o.make_source = microphone_source_factory(audio_devices);
      o.stop_timeout_sec = 5.0;
      ++pipelines_made;
      // The copy has to come before the move below, which would leave the options emptied of what
      // the test wants to look at.
      last_options = o;
      return std::make_shared<StreamingPipeline>(std::move(r), std::move(o));
    };
    c.make_diarization_layer = [](const DiarizationSettings&) { return std::make_shared<AbsentDiarizationLayer>(); };
    c.make_wakeword_listener = [this](const WakeWordSettings&) { return listener; };
    // Like the real finaliser, every take ends with the hand-back to the listener.
    c.finalize_take = [this](FinalizeInput take) {
      {
        // The inner block gives the lock back before control re-enters the application, so a
        // factory or callback reached from there can take the same mutex without deadlock.
        std::lock_guard lock(mutex);
        takes.push_back(std::move(take));
      }
      app->session().resume_wakeword_listening();
    };
    c.restart_app = [this] {
      ++restarts;
      return restart_result;
    };
    // Runs last so that a test's replacement wins over the defaults set above.
    if (customise_components) customise_components(c);
    return c;
  }

  void start_app() {
    ASSERT_TRUE(config.save(dir / "config.json"));
    app = std::make_unique<DelvaNookApp>(components(), AppOptions{dir / "config.json", dir / "data", 0.0, 0.01});
    runner = std::thread([this] { app->run(); });
    // The tray pointer is null until the controller asks for its tray, hence the null check before
    // the event. Once this passes, the tray's setup callback has finished.
    ASSERT_TRUE(wait_until([this] { return tray != nullptr && tray->running.is_set(); }));
  }
  // Starts the app and waits for the loader to end in idle or error.
  void start_and_wait_for_load() {
    start_app();
    ASSERT_TRUE(wait_until([this] {
      // Error ends the wait as well, so a test of a failed load returns promptly; tests that need
      // a loaded model must check which of the two came.
      return tray->has_state(TrayState::IDLE) || tray->has_state(TrayState::ERROR);
    }));
  }
  void stop_app() {
    // May be called twice, or without a start: after the join the thread is no longer joinable and
    // the rest only clears empty pointers. The join comes before the reset because run() is still
    // using the controller until then.
    if (runner.joinable()) {
      tray->stop();
      runner.join();
    }
    app.reset();
    tray = nullptr;
    overlay = nullptr;
  }

  // Plays samples through the capture stream in 480-sample buffers and lets the
  // pipeline's frame thread take them in.
  void play(const std::vector<float>& samples) {
    for (std::size_t pos = 0; pos < samples.size(); pos += 480) {
      // The last buffer takes what is left: 1000 samples go out as 480, 480 and 40.
      const auto n = std::min<std::size_t>(480, samples.size() - pos);
      audio->deliver(samples.data() + pos, static_cast<unsigned long>(n));
    }
    // Waiting here lets a test check results right after play(). With no pipeline there is nothing
    // to drain and the samples are simply delivered.
    if (const auto p = app->session().pipeline()) ASSERT_TRUE(p->wait_until_drained());
  }
  std::size_t take_count() {
    std::lock_guard lock(mutex);
    return takes.size();
  }

  TempDir dir;
  Config config;
  std::unique_ptr<DelvaNookApp> app;
  std::thread runner;
  RecordingTray* tray = nullptr;
  RecordingOverlay* overlay = nullptr;
  std::shared_ptr<CountingPowerHint> power;
  std::shared_ptr<FakeAudioBackend> audio;
  std::shared_ptr<AudioDevices> audio_devices;
  std::unique_ptr<LogCapture> app_log, text_log;

  // Guards the records that the factories fill from the application's threads; take_count() is the
  // locked way to poll takes.
  std::mutex mutex;
  bool cuda_runtime = false;
  bool probe_fails = false;
  bool whisper_gpu = false;
  bool gigaam_available = false;
  // Last changes to the components before the controller is built.
  std::function<void(AppComponents&)> customise_components;
  // The model present from the start, so loading it needs no download; a test clears the set to
  // force one.
  std::set<std::string> local_models{"large-v3-turbo"};
  Status download_result;
  int downloads = 0;
  std::deque<std::shared_ptr<FakeRecognizer>> next_whisper;
  std::vector<std::shared_ptr<FakeRecognizer>> built;
  std::vector<std::string> whisper_sources, gigaam_variants;
  // Made once per fixture and handed out again on later requests, so its counts carry over if the
  // application is started a second time.
  std::shared_ptr<FakeWakeWord> listener = std::make_shared<FakeWakeWord>();
  std::atomic<int> pipelines_made = 0;
  StreamingPipelineOptions last_options;
  std::vector<FinalizeInput> takes;
  std::atomic<int> restarts = 0;
  Status restart_result;
};

}  // namespace delvanook::test
