#pragma once

#include "app/command_line.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/components.h"
#include "common/event.h"
#include "common/worker_thread.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/playback_backend.h"
#include "infra/hotkey/injected_keyboard_hook.h"
#include "platform/reference/in_memory_inserter.h"

// Demo dictation: the whole program on a prepared recording. The recording is played into the
// capture path in real time (a stand-in microphone), the push-to-talk keys are held for its
// length through the injected keyboard hook, and what the text inserter receives is reported.
// Used by `--demo-dictation` and by the end-to-end tests.

namespace delvanook {

// What a demo take is made of.
struct DemoDictationOptions {
  // The recording: 16 kHz mono samples, -1..1.
  std::vector<float> samples;
  // The Whisper model folder every model name resolves to.
  std::filesystem::path model_dir;
  // The GigaAM model folder every GigaAM variant resolves to; empty for none.
  std::filesystem::path gigaam_dir;
  // Longest wait for any one stage (model load, insertion), seconds.
  double stage_timeout_sec = 180.0;
  // Hold the keys this long after the recording ended, seconds.
  double release_after_sec = 0.3;
  // Folder of the small diarization models; empty = diarization as configured.
  std::filesystem::path diarization_models;
  // When set, no key is pressed: the wake-word listener hears this recording (16 kHz mono)
  // and the dictation that its start word begins hears `samples`, which should end with the
  // stop word.
  std::vector<float> wakeword_samples;
};

// What happened during a demo take. Times are seconds from the driver's start.
struct DemoDictationReport {
  // False when a stage timed out or failed; `error` says which.
  bool ok = false;
  std::string error;
  // Everything the inserter received during the take.
  std::vector<std::string> inserted;
  // The tray states in the order they were shown.
  std::vector<TrayState> tray_states;
  // Live texts the overlay received while the keys were held (chunks and tails).
  std::vector<std::string> live_texts;
  // From key release to the first insertion, seconds.
  double release_to_insert_sec = 0.0;
};

// Drives one take through a running DelvaNookApp.
// Thread-safety: wrap_components() before the controller is built; start() once the
// controller exists (any thread); report() after finished() is set; stop() from the owner.
class DemoDictationDriver {
 public:
  explicit DemoDictationDriver(DemoDictationOptions options);
  ~DemoDictationDriver();
  DemoDictationDriver(const DemoDictationDriver&) = delete;
  DemoDictationDriver& operator=(const DemoDictationDriver&) = delete;

  // Points the components at the demo: the model folder, the injected hotkey and recording
  // wrappers around the tray and overlay. The stand-in microphone comes in through
  // audio_devices(), which the components must be made with. `inserter` receives the
  // text (the reference pack's inserter bound to the TextInserter port).
  void wrap_components(AppComponents& components, std::shared_ptr<reference::InMemoryInserter> inserter);
  // Runs the take on a thread of its own: waits for `model_loaded`, holds the keys while the
  // recording plays, releases them and waits for the inserter. `on_done` runs at the end
  // (for example to stop the tray).
  void start(const Event& model_loaded, std::function<void()> on_done);
  void stop();
  const Event& finished() const { return finished_; }
  DemoDictationReport report() const;

  std::shared_ptr<InjectedKeyboardHook> hook() const { return hook_; }
  std::shared_ptr<PlaybackAudioBackend> microphone() const { return microphone_; }
  // The device layer over the stand-in microphone, for default_components.
  std::shared_ptr<AudioDevices> audio_devices() const { return audio_devices_; }

  struct Recorder;  // shared with the tray and overlay wrappers

 private:
  void run(const Event& stop, const Event& model_loaded);
  // The take started by the wake word and ended by the spoken stop word.
  void run_wakeword_take(DemoDictationReport& report,
                         const std::function<bool(const std::function<bool()>&, double)>& wait_until);

  DemoDictationOptions options_;
  std::shared_ptr<InjectedKeyboardHook> hook_;
  std::shared_ptr<PlaybackAudioBackend> microphone_;
  std::shared_ptr<AudioDevices> audio_devices_;
  std::shared_ptr<reference::InMemoryInserter> inserter_;
  std::shared_ptr<Recorder> recorder_;
  // Set once the diarization layer was built (loading follows the recognition model).
  std::shared_ptr<Event> diarization_built_ = std::make_shared<Event>();
  std::function<void()> on_done_;
  Event finished_;
  mutable std::mutex mutex_;  // guards report_
  DemoDictationReport report_;
  WorkerThread thread_;
};

// `--demo-dictation [FILE.wav]`: starts the whole program with the reference pack, a private
// configuration (Whisper on the CPU, int8) and the demo model, dictates the recording once and
// prints what the text inserter received. Options: `--demo-language MODE` ("auto", "en", "ru",
// "ru+en", "ru-en"), `--demo-model DIR`, `--demo-report FILE.json` (tray states, live texts,
// timings). `platform_kind` is the kind init_platform bound. Returns the process exit status:
// 0 when text was inserted and the report (if asked for) written, 2 for unusable inputs.
int run_demo_dictation(int& argc, char** argv, const CommandLine& line, std::string_view platform_kind);

// Why the demo report named on the command line cannot be written (its folder is missing,
// or it is a folder), found out before the take; empty when it can.
std::string check_demo_report_path(const CommandLine& line);

// Reads a WAV file as 16 kHz mono (other rates and channel counts are converted).
// Throws std::runtime_error with the reason.
std::vector<float> read_demo_recording(const std::filesystem::path& path);

}  // namespace delvanook
