/*
 * Runs the program once on a prepared recording and turns what came out into a report and an exit
 * status. run_demo_dictation checks the inputs, saves a temporary configuration, lets the driver
 * replace component factories before the controller is built, starts the driver's thread and then
 * blocks in the controller until that thread stops the tray. The thread feeds the microphone and
 * works the hotkey, or leaves the start to the wake word, and polls for progress. It sees progress
 * through the inserter's log and the Recorder, which the tray and overlay wrappers fill; the
 * Recorder's mutex guards that shared state.
 */
#include "app/demo_dictation.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include "app/composition_root.h"
#include "app/delvanook_app.h"
#include "app/stage_n_diarization.h"
#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/program_files.h"
#include "common/wav_file.h"
#include "core/config/config.h"
#include "platform/platform_audio.h"
#include "platform/platform_factory.h"
#include "platform/reference/reference_pack.h"
#include "ui/gui_runtime.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/downmix_resample.h"
#include "infra/hotkey/hotkey_manager.h"

namespace delvanook {

namespace {

using steady = std::chrono::steady_clock;

// The steady clock never goes back, so a change of the system time cannot stretch or cut a
// timeout.
double seconds_since(steady::time_point t0) {
  return std::chrono::duration<double>(steady::now() - t0).count();
}


}  // namespace

// State shared by the wrappers, which write it, and the driver's thread, which reads it while
// polling. It is held by shared_ptr, so a wrapper may outlive the driver.
struct DemoDictationDriver::Recorder {
  std::mutex mutex;
  std::vector<TrayState> tray_states;
  std::vector<std::string> live_texts;
  // Gates live(): text that arrives while this is false is dropped, which keeps text from outside
  // the take out of the report.
  bool collecting_live = false;

  void tray(TrayState state) {
    std::lock_guard lock(mutex);
    // Repeats of the current state are folded, so IDLE, PROCESSING, PROCESSING, IDLE is kept as
    // IDLE, PROCESSING, IDLE. The search for PROCESSING followed directly by a rest state works on
    // this list.
    if (tray_states.empty() || tray_states.back() != state) tray_states.push_back(state);
  }
  void live(const std::string& text) {
    std::lock_guard lock(mutex);
    if (collecting_live && !text.empty()) live_texts.push_back(text);
  }
};

namespace {

// Forwards to the real tray and remembers the states it was asked to show.
class RecordingTray final : public Tray {
 public:
  RecordingTray(std::unique_ptr<Tray> inner, std::shared_ptr<DemoDictationDriver::Recorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {
    // Recorded by hand because no set_state call announces it to the wrapper; without it the
    // reported list would lack its first entry.
    recorder_->tray(TrayState::LOADING);  // the state every tray starts in
  }
  void run(SetupCallback setup) override { inner_->run(std::move(setup)); }
  void stop() override { inner_->stop(); }
  void set_state(TrayState state, const std::string& error_message) override {
    recorder_->tray(state);
    get_logger("demo")->info("tray: {}{}", tray_state_value(state),
                             error_message.empty() ? "" : " (" + error_message + ")");
    inner_->set_state(state, error_message);
  }
  void notify(const std::string& title, const std::string& message) override { inner_->notify(title, message); }
  void update_meeting_state(bool active) override { inner_->update_meeting_state(active); }
  void update_settings(const TraySettingsUpdate& values) override { inner_->update_settings(values); }

 private:
  std::unique_ptr<Tray> inner_;
  std::shared_ptr<DemoDictationDriver::Recorder> recorder_;
};

// Forwards to the real overlay and remembers the live text it was given.
class RecordingOverlay final : public Overlay {
 public:
  // Chunks and tails count as live text; set_text and set_committed_lines are passed on without
  // being recorded.
  RecordingOverlay(std::unique_ptr<Overlay> inner, std::shared_ptr<DemoDictationDriver::Recorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
  void show(std::function<void()> on_close) override { inner_->show(std::move(on_close)); }
  void hide() override { inner_->hide(); }
  void set_text(const std::string& text) override { inner_->set_text(text); }
  void clear() override { inner_->clear(); }
  void add_chunk(std::optional<int> speaker, const std::string& text) override {
    recorder_->live(text);
    inner_->add_chunk(speaker, text);
  }
  void set_committed_lines(const std::vector<std::string>& lines) override { inner_->set_committed_lines(lines); }
  void set_tail(const std::string& text, std::optional<int> speaker_hint) override {
    recorder_->live(text);
    inner_->set_tail(text, speaker_hint);
  }
  void set_state(OverlayState state, const std::string& status_text) override { inner_->set_state(state, status_text); }
  std::string get_text() const override { return inner_->get_text(); }
  bool is_visible() const override { return inner_->is_visible(); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::unique_ptr<Overlay> inner_;
  std::shared_ptr<DemoDictationDriver::Recorder> recorder_;
};

}  // namespace

// Members are initialised in the order the header declares them, so microphone_ has to stay
// declared before audio_devices_, which is built over it.
DemoDictationDriver::DemoDictationDriver(DemoDictationOptions options)
    : options_(std::move(options)),
      hook_(std::make_shared<InjectedKeyboardHook>()),
      microphone_(std::make_shared<PlaybackAudioBackend>()),
      audio_devices_(std::make_shared<AudioDevices>(microphone_, make_capture_rules(detect_platform()))),
      recorder_(std::make_shared<Recorder>()) {}

// The thread's function uses this object's members, so it is told to stop before they are
// destroyed.
DemoDictationDriver::~DemoDictationDriver() { stop(); }

// Changes the factories and locators in place, so it has to run before the components are moved
// into the controller. The lambdas capture copies and shared pointers rather than this, so they
// stay valid whatever the driver's lifetime.
void DemoDictationDriver::wrap_components(AppComponents& c, std::shared_ptr<reference::InMemoryInserter> inserter) {
  inserter_ = std::move(inserter);
  const auto model_dir = options_.model_dir;
  c.models = nullptr;  // nothing to download: every model name is the demo folder
  if (!options_.diarization_models.empty()) {
    const auto dir = options_.diarization_models;
    // The event is captured as a shared pointer so that run() can wait on the same one. It is set
    // after the factory call returns; if that call throws, the event stays clear and run() gives
    // up at its stage timeout.
    c.make_diarization_layer = [dir, built = diarization_built_](
                                   const DiarizationSettings& settings) -> std::shared_ptr<DiarizationLayerControl> {
      DiarizationLayerOptions base;
      base.segmentation_path = dir / "segmentation-3.0.onnx";
      base.embedder_paths["resnet34"] = dir / "speaker-embedding.onnx";
      auto layer = make_stage_n_diarization(settings, nullptr, base);
      built->set();
      return layer;
    };
  }
  c.model_locator.whisper_local_path = [model_dir](const std::string&) { return std::optional(model_dir); };
  // Reports success without looking at the disk; run_demo_dictation has already tested for
  // model.bin in that folder.
  c.model_locator.ensure_whisper_model_available = [](const std::string&) { return Status::success(); };
  if (!options_.gigaam_dir.empty()) {
    const auto gigaam_dir = options_.gigaam_dir;
    c.model_locator.gigaam_model_path = [gigaam_dir](const std::string&) { return std::optional(gigaam_dir); };
  }
  const auto hook = hook_;
  c.make_hotkey = [hook](const std::string& mode, std::function<void()> on_activate,
                         std::function<void()> on_deactivate) -> std::unique_ptr<HotkeyControl> {
    // The manager listens on the same hook object that run() presses and releases, which is how
    // the demo's key presses reach the controller's callbacks.
    return std::make_unique<HotkeyManagerControl>(std::move(on_activate), std::move(on_deactivate), mode, hook);
  };
  const auto recorder = recorder_;
  // Without a tray factory no states are recorded, so neither a load error nor a return to rest
  // can be noticed, and the waits depend on the loaded event, the inserted text and the timeout.
  if (c.make_tray) {
    // The init-capture copies the old factory before the assignment replaces it; calling
    // c.make_tray from inside the lambda instead would call the lambda itself.
    c.make_tray = [inner = c.make_tray, recorder](TrayCallbacks callbacks, TrayValues values) -> std::unique_ptr<Tray> {
      return std::make_unique<RecordingTray>(inner(std::move(callbacks), std::move(values)), recorder);
    };
  }
  if (c.make_overlay) {
    c.make_overlay = [inner = c.make_overlay, recorder]() -> std::unique_ptr<Overlay> {
      return std::make_unique<RecordingOverlay>(inner(), recorder);
    };
  }
}

// Must be called before the controller opens the microphone, since the wake-word streams are
// queued here. Both model_loaded and whatever on_done refers to have to live until the thread has
// ended.
void DemoDictationDriver::start(const Event& model_loaded, std::function<void()> on_done) {
  on_done_ = std::move(on_done);
  if (!options_.wakeword_samples.empty()) {
    // The listener's warm-up hears silence, its stream the wake word, the dictation the take;
    // later streams (the listener coming back) hear silence.
    microphone_->queue({});
    // The silence is 16000 * 5 = 80000 samples, five seconds at 16 kHz. The order of the three
    // entries matters: run_wakeword_take takes the start of the third stream as the sign that the
    // dictation has begun.
    microphone_->queue_per_stream({std::vector<float>(16000 * 5, 0.0f), options_.wakeword_samples,
                                   options_.samples});
  }
  thread_.start("demo-dictation", [this, &model_loaded](const Event& stop) { run(stop, model_loaded); });
}

void DemoDictationDriver::stop() { thread_.stop(); }

DemoDictationReport DemoDictationDriver::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

// Body of the driver's thread. A failed stage sets the error and skips the later stages, but
// control still reaches the end, so a report is published and on_done_ is called after a failure
// too.
void DemoDictationDriver::run(const Event& stop, const Event& model_loaded) {
  auto log = get_logger("demo");
  DemoDictationReport r;
  const auto t0 = steady::now();
  auto fail = [&](std::string error) {
    log->error("demo dictation: {}", error);
    r.error = std::move(error);
  };
  // Polls about every 50 ms. The condition is tested before the clock, so one that already holds
  // succeeds at once. False means that the time ran out or that a stop was requested.
  auto wait_until = [&](const std::function<bool()>& done, double timeout) {
    const auto start = steady::now();
    while (!done()) {
      if (seconds_since(start) > timeout || stop.wait(0.05)) return false;
    }
    return true;
  };

  // Text already in the log does not belong to this take. With 2 entries now and 3 later, the
  // third is what counts as inserted.
  const std::size_t inserted_before = inserter_ ? inserter_->inserted_log().size() : 0;
  // Looks at the latest state alone, so an error that was followed by another state does not count
  // as a failed load.
  auto load_failed = [&] {
    std::lock_guard lock(recorder_->mutex);
    return !recorder_->tray_states.empty() && recorder_->tray_states.back() == TrayState::ERROR;
  };
  // The wait also ends on a tray error, so a failed load is reported without sitting out the whole
  // timeout. The second test then tells the two outcomes apart.
  if (!wait_until([&] { return model_loaded.is_set() || load_failed(); }, options_.stage_timeout_sec) ||
      !model_loaded.is_set()) {
    fail("the recognition model did not load");
  } else if (!options_.diarization_models.empty() &&
             !wait_until([&] { return diarization_built_->is_set(); }, options_.stage_timeout_sec)) {
    fail("the diarization layer was not built");
  } else if (!options_.wakeword_samples.empty()) {
    run_wakeword_take(r, wait_until);
  } else {
    // The controller publishes the layer right after building it.
    if (!options_.diarization_models.empty())
      stop.wait(0.2);
    // Seconds at 16 kHz: 48000 samples give 3.0.
    const double length = static_cast<double>(options_.samples.size()) / 16000.0;
    log->info("demo dictation: model ready; holding the hotkey for {:.1f} s of recording", length);
    {
      // Collecting starts before the keys go down, so that the first live text of the take is not
      // lost.
      std::lock_guard lock(recorder_->mutex);
      recorder_->collecting_live = true;
    }
    // The recording has to be queued before the press, because the press is what makes the
    // controller open the microphone.
    microphone_->queue(options_.samples);
    hook_->press_shift_shift();
    // The limit is the playing time plus one stage timeout: a 3 s recording with the default of
    // 180 s may take up to 183 s.
    const bool played = microphone_->wait_played(length + options_.stage_timeout_sec);
    // A sleep that a stop request cuts short. Holding the keys a little past the end keeps the
    // last word inside the take.
    stop.wait(options_.release_after_sec);
    // Runs whether or not the recording was played, so a failed take does not leave the keys held
    // down.
    hook_->release_shift_shift();
    const auto released = steady::now();
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->collecting_live = false;
    }
    if (!played) {
      fail("the microphone was never opened (no recording started)");
    } else {
      log->info("demo dictation: hotkey released; waiting for the text");
      // Done when text arrived, or when the take came back to rest without any.
      auto at_rest_after_processing = [&] {
        std::lock_guard lock(recorder_->mutex);
        const auto& s = recorder_->tray_states;
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
          if (s[i] == TrayState::PROCESSING && (s[i + 1] == TrayState::IDLE || s[i + 1] == TrayState::ERROR))
            return true;
        return false;
      };
      auto inserted = [&] { return inserter_ && inserter_->inserted_log().size() > inserted_before; };
      if (!wait_until([&] { return inserted() || at_rest_after_processing(); }, options_.stage_timeout_sec)) {
        fail("no text and no return to rest after the hotkey was released");
      } else {
        // Measured when the poll notices the end, so it can be one polling step late. It is also
        // filled in when the take came to rest without text.
        r.release_to_insert_sec = seconds_since(released);
        // The tray returns to idle right after the insertion; give it a moment to be seen.
        wait_until(at_rest_after_processing, 5.0);
        if (inserted()) {
          r.ok = true;
        } else {
          fail("the take ended without text");
        }
      }
    }
  }
  if (inserter_) {
    const auto all = inserter_->inserted_log();
    // The min keeps the start inside the log should it have become shorter: with 2 entries before
    // and none now, the range is empty instead of starting past the end.
    r.inserted.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(inserted_before, all.size())), all.end());
  }
  {
    // Copied under the lock because the controller is still running and its tray and overlay may
    // go on recording.
    std::lock_guard lock(recorder_->mutex);
    r.tray_states = recorder_->tray_states;
    r.live_texts = recorder_->live_texts;
  }
  log->info("demo dictation finished after {:.1f} s", seconds_since(t0));
  {
    std::lock_guard lock(mutex_);
    report_ = std::move(r);
  }
  // The order matters: the report is stored first, then finished_ is set, and on_done_ comes last
  // because it may let the owner shut the program down and read the report.
  finished_.set();
  if (on_done_) on_done_();
}

// Counterpart of the key-driven branch of run(), on the same thread and with the same polling
// helper. No key is pressed and nothing is queued here, since start() has already lined up the
// streams. It fills in r, and run() adds the inserted text, states and live texts afterwards.
void DemoDictationDriver::run_wakeword_take(DemoDictationReport& r, const std::function<bool(const std::function<bool()>&, double)>& wait_until) {
  auto log = get_logger("demo");
  {
    // The lock is released before the waits below, because their conditions and the wrappers take
    // the same non-recursive mutex.
    std::lock_guard lock(recorder_->mutex);
    recorder_->collecting_live = true;
  }
  const std::size_t inserted_before = inserter_ ? inserter_->inserted_log().size() : 0;
  auto inserted = [&] { return inserter_ && inserter_->inserted_log().size() > inserted_before; };
  auto at_rest_after_processing = [&] {
    std::lock_guard lock(recorder_->mutex);
    const auto& s = recorder_->tray_states;
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == TrayState::PROCESSING && (s[i + 1] == TrayState::IDLE || s[i + 1] == TrayState::ERROR)) return true;
    return false;
  };
  log->info("demo dictation: model ready; waiting for the wake word");
  // Both recordings plus one stage timeout: 32000 and 64000 samples give 2 + 4 + 180 = 186 s. Each
  // of the two long waits below gets this budget in full.
  const double budget = static_cast<double>(options_.wakeword_samples.size() + options_.samples.size()) / 16000.0 +
                        options_.stage_timeout_sec;
  // Stream 3 is the dictation's own: the listener heard the start word and let go of the microphone.
  if (!wait_until([&] { return microphone_->streams_started() >= 3; }, budget)) {
    r.error = "the wake word did not start a dictation";
  } else {
    log->info("demo dictation: the wake word started a take; waiting for the spoken stop");
    const auto started = std::chrono::steady_clock::now();
    if (!wait_until([&] { return inserted() || at_rest_after_processing(); }, budget)) {
      r.error = "the take did not end on the spoken stop word";
    } else {
      // There is no key release here, so the time runs from the moment the third stream was
      // noticed and includes the spoken take itself.
      r.release_to_insert_sec = seconds_since(started);
      wait_until(at_rest_after_processing, 5.0);
      if (inserted()) {
        r.ok = true;
      } else {
        r.error = "the take ended without text";
      }
    }
  }
  if (!r.error.empty()) log->error("demo dictation: {}", r.error);
  std::lock_guard lock(recorder_->mutex);
  recorder_->collecting_live = false;
}

std::vector<float> read_demo_recording(const std::filesystem::path& path) {
  WavAudio wav = read_wav(path);
  if (wav.samples.empty()) throw std::runtime_error("the recording " + path.string() + " holds no samples");
  // The explicit move is needed: samples is a member of a local, which a plain return would copy.
  if (wav.sample_rate == 16000) return std::move(wav.samples);
  return downmix_resample(std::span<const float>(wav.samples), wav.sample_rate, 16000);
}

namespace {

// A demo file: the installed copy (share/delvanook/demo) when there is one, else the source
// tree's, whose path the build recorded.
std::filesystem::path demo_file(const char* installed_name, const char* source_tree_path) {
  // The fallback path is returned without a test that it exists. A missing recording shows up when
  // it is read, a missing recognition model in the file tests of run_demo_dictation.
  return find_program_file(std::filesystem::path("demo") / installed_name).value_or(source_tree_path);
}

// The random number in the name keeps separate runs from sharing a configuration and data folder.
// run_demo_dictation removes the folder after the take.
std::filesystem::path make_private_dir() {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("delvanook-demo-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

std::string check_demo_report_path(const CommandLine& line) {
  namespace fs = std::filesystem;
  if (!line.demo_report) return {};
  // Made absolute so that a bare name such as out.json gets a parent, the current directory; its
  // own parent path would be empty and fail the folder test.
  const fs::path report = fs::absolute(fs::path(*line.demo_report));
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as no folder instead of
  // throwing.
  if (!fs::is_directory(report.parent_path(), ec))
    return "cannot write the report " + *line.demo_report + ": no folder " + report.parent_path().string();
  if (fs::is_directory(report, ec)) return "cannot write the report " + *line.demo_report + ": it is a folder";
  return {};
}

// Inputs are tested before any window or model is created, and unusable ones return 2. Once the
// take has run, the status is 0 or 1.
int run_demo_dictation(int& argc, char** argv, const CommandLine& line, std::string_view platform_kind) {
  namespace fs = std::filesystem;
  auto log = get_logger("demo");
  const fs::path recording =
      line.demo_recording ? fs::path(*line.demo_recording) : demo_file("dictation_sample.wav", DELVANOOK_DEMO_RECORDING);
  DemoDictationOptions options;
  options.model_dir = line.demo_model ? fs::path(*line.demo_model) : demo_file("tiny-int8", DELVANOOK_DEMO_MODEL_DIR);
  if (line.demo_diarization)
    options.diarization_models = demo_file("diarization", DELVANOOK_DEMO_DIARIZATION_DIR);
  const std::string language = line.demo_language.value_or("auto");
  const std::string backend = line.demo_backend.value_or("whisper");
  // Any backend other than "whisper" gets the GigaAM folder. The Whisper folder is still required
  // below, whichever backend was chosen.
  if (backend != "whisper") options.gigaam_dir = demo_file("gigaam-v3", DELVANOOK_DEMO_GIGAAM_DIR);
  try {
    options.samples = read_demo_recording(recording);
    if (line.demo_wakeword) options.wakeword_samples = read_demo_recording(*line.demo_wakeword);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo dictation: cannot read %s: %s\n", recording.string().c_str(), e.what());
    return 2;
  }
  if (!fs::is_regular_file(options.model_dir / "model.bin")) {
    std::fprintf(stderr, "demo dictation: no model folder at %s\n", options.model_dir.string().c_str());
    return 2;
  }
  if (!options.gigaam_dir.empty() && !fs::is_regular_file(options.gigaam_dir / "config.json")) {
    std::fprintf(stderr, "demo dictation: no GigaAM model folder at %s\n", options.gigaam_dir.string().c_str());
    return 2;
  }

  // A private configuration, so that the user's own settings are neither used nor changed.
  const fs::path dir = make_private_dir();
  Config config;
  config.asr_backend = backend;
  config.device = "cpu";
  config.compute_type = "int8";
  config.language_mode = language;
  config.notifications = false;
  config.first_run_done = true;  // keep the backend chosen here
  // The small demo model learnt from clean synthetic speech only; the conditioning meant for
  // real microphones (pre-emphasis above all) moves its input out of what it knows.
  config.audio_preprocessing = false;
  config.diarization_enabled = line.demo_diarization;
  config.wakeword_enabled = !options.wakeword_samples.empty();
  // Saved before the controller is built, which reads its settings from this same path.
  config.save(dir / "config.json");

  std::printf("Demo dictation: %s (%.1f s), model %s, language %s, backend %s\n", recording.string().c_str(),
              static_cast<double>(options.samples.size()) / 16000.0, options.model_dir.string().c_str(),
              language.c_str(), backend.c_str());
  // Without the flush, a redirected output could hold this line back until long after the take
  // began.
  std::fflush(stdout);

  reference::TEXT_INSERTER()->reset();
  DemoDictationReport report;
  {
    // Objects in this block are destroyed in reverse order: the controller before the driver, and
    // the driver before the GUI runtime. The block closes before the folder with the configuration
    // is removed.
    GuiRuntime gui(argc, argv);
    DemoDictationDriver driver(options);
    AppComponents components = compose_app_components(gui, platform_kind, driver.audio_devices());
    driver.wrap_components(components, reference::TEXT_INSERTER());
    AppOptions app_options;
    app_options.config_path = dir / "config.json";
    app_options.app_data_dir = dir / "data";
    DelvaNookApp app(std::move(components), app_options);
    // Runs on the driver's thread. Stopping the tray is what makes app.run() below return.
    driver.start(app.model_loaded(), [&app] {
      if (Tray* tray = app.tray()) tray->stop();
    });
    app.run();
    // The driver's thread refers to the controller's loaded event and tray, so it is stopped while
    // the controller still exists, and the report is read after that.
    driver.stop();
    report = driver.report();
  }
  std::error_code ignored;
  // A folder that cannot be removed does not change the outcome of the take.
  fs::remove_all(dir, ignored);

  std::string text;
  // Pieces are joined without a separator, so any spaces between them have to come from the
  // inserted text itself.
  for (const auto& t : report.inserted) text += t;
  if (report.ok) {
    std::printf("Inserted text: %s\n", text.c_str());
  } else {
    std::printf("Demo dictation failed: %s\n", report.error.c_str());
  }
  // Written for a failed take as well, with ok false and the reason in error.
  if (const auto& path = line.demo_report) {
    nlohmann::ordered_json j;
    j["ok"] = report.ok;
    j["error"] = report.error;
    j["inserted"] = report.inserted;
    // Made an array first, so that a take without states is written as [] and not as null.
    auto& states = j["tray_states"] = nlohmann::ordered_json::array();
    for (const auto state : report.tray_states) states.push_back(std::string(tray_state_value(state)));
    j["live_texts"] = report.live_texts;
    j["release_to_insert_sec"] = report.release_to_insert_sec;
    try {
      atomic_write_file(*path, dump_json(j, JsonStyle{}));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "demo dictation: the report could not be written: %s\n", e.what());
      // A requested report that cannot be written gives status 1 even when the text was inserted.
      return 1;
    }
  }
  return report.ok ? 0 : 1;
}

}  // namespace delvanook
