#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/audio/audio_source.h"
#include "core/diarization/speech_functions.h"

// What the meeting and voice-print commands need beyond the shared context: the whole-recording
// diarization functions (from the diarization layer, when one is loaded) and the voice-print
// dialogs (Qt windows in the desktop build).

namespace delvanook {

class VoicePrintStore;

// The speaker functions handed to a meeting; an empty member disables that step.
struct MeetingSpeech {
  DiarizeFullAudioFn diarize;
  ExtractEmbeddingFn embed;
};

// The voice-print windows and the file and message boxes of the commands.
// Thread-safety: called on the UI thread only.
class VoicePrintDialogs {
 public:
  virtual ~VoicePrintDialogs() = default;
  // Records a new voice and enrols it in `store`.
  virtual void open_enroll(std::shared_ptr<VoicePrintStore> store, ExtractEmbeddingFn embed,
                           std::optional<int> audio_device, std::filesystem::path samples_dir) = 0;
  virtual void open_speaker_list(std::shared_ptr<VoicePrintStore> store) = 0;
  // `on_applied` receives global speaker id → chosen name.
  virtual void open_correction(std::shared_ptr<VoicePrintStore> store, std::filesystem::path session_dir,
                               std::function<void(const std::map<int, std::string>&)> on_applied) = 0;
  // Absent when the user cancels.
  virtual std::optional<std::filesystem::path> ask_save_json(const std::string& title,
                                                             const std::string& suggested_name) = 0;
  virtual std::optional<std::filesystem::path> ask_open_json(const std::string& title) = 0;
  virtual void show_info(const std::string& title, const std::string& text) = 0;
  virtual void show_error(const std::string& title, const std::string& text) = 0;
};

}  // namespace delvanook
