#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/context/app_context.h"
#include "app/context/meeting_services.h"
#include "common/logging.h"
#include "core/diarization/speech_functions.h"

namespace delvanook {

class LoopbackCapture;
class MeetingRecorder;
class StageOOnnx;
class VoicePrintStore;

// What the meeting commands are built from.
struct MeetingCommandServices {
  // Opens the meeting microphone; empty: meetings cannot start.
  AudioSourceFactory make_microphone;
  // The diarization functions at the start of a meeting; empty: none.
  std::function<MeetingSpeech()> speech;
  // The voice-print windows; null: the voice commands only log.
  std::shared_ptr<VoicePrintDialogs> dialogs;
  // The loopback port; null: the registered one.
  std::shared_ptr<LoopbackCapture> loopback;
  // The voice-print database; absent: the standard location.
  std::optional<std::filesystem::path> voiceprints_db;
  // Segment length handed to the recorder, minutes.
  double segment_minutes = 10.0;
  // Creates the ONNX batch diarizer for a device (not yet loaded); empty: one looking for its
  // assets under the program's directory.
  std::function<std::unique_ptr<StageOOnnx>(const std::optional<std::string>& device)> make_stage_o_onnx;
};

// The tray's meeting and voice-print commands: starting and stopping a meeting, the functions
// handed to the recorder, the lazily opened voice-print store and the dialogs on top of it.
// Thread-safety: the commands come from the tray (main thread); meeting_transcribe and
// get_voiceprint_store may be called from any thread; the stop runs on its own owned thread.
class MeetingCommands {
 public:
  MeetingCommands(AppContext& context, MeetingCommandServices services, std::filesystem::path data_dir);
  ~MeetingCommands();
  MeetingCommands(const MeetingCommands&) = delete;
  MeetingCommands& operator=(const MeetingCommands&) = delete;

  void on_meeting_toggle(bool on);
  void on_meeting_recorder_done(const std::filesystem::path& transcript);
  // Enrols a finished meeting's unknown speakers worth enrolling under made-up names, rewrites
  // its final transcript with them and notifies; the number enrolled (0 without a store).
  int auto_enroll_unknowns(const std::filesystem::path& session_dir);
  // Null when the store cannot be opened (tried again next time).
  std::shared_ptr<VoicePrintStore> get_voiceprint_store();
  void on_enroll_voice();
  void on_voice_list();
  void on_voice_export();
  void on_voice_import();
  void on_voice_correct_last();

  // Recognises a stretch of meeting audio with the current recogniser ("" without one).
  std::string meeting_transcribe(std::span<const float> audio);
  // Whole-recording diarization with the configured backend; every failure falls through to
  // `stage_n` (the streaming layer's pass), and without one to no turns.
  std::vector<DiarizedSegment> meeting_diarize(std::span<const float> audio, const DiarizeFullAudioFn& stage_n);
  bool meeting_running() const;
  // Stops a running meeting and waits for it (shutdown).
  void shutdown();

  std::filesystem::path meetings_dir() const { return data_dir_ / "meetings"; }
  std::filesystem::path samples_dir() const { return data_dir_ / "voiceprint-samples"; }

 private:
  void notify(const std::string& message);
  // The loaded ONNX batch diarizer, created on first use; null while it cannot load.
  std::shared_ptr<StageOOnnx> stage_o_onnx();
  // Runs `task` on the UI thread (immediately without one, as in tests).
  void on_ui(std::function<void()> task, const char* name);

  AppContext& context_;
  MeetingCommandServices services_;
  std::filesystem::path data_dir_;
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;  // guards recorder_ and store_
  std::shared_ptr<MeetingRecorder> recorder_;
  std::shared_ptr<VoicePrintStore> store_;
  std::mutex diarizer_mutex_;  // guards stage_o_onnx_
  std::shared_ptr<StageOOnnx> stage_o_onnx_;
};

}  // namespace delvanook
