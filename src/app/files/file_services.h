#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "core/diarization/speech_functions.h"

// The services the file commands reach through the composition root.

namespace delvanook {

class VoicePrintStore;

// Diarization for one file: the whole-recording diarizer and the embedding function.
struct FileDiarization {
  DiarizeFullAudioFn diarize_full_audio;
  ExtractEmbeddingFn extract_embedding;
};

// What the file commands use beyond the shared context; every member may be empty.
struct FileServices {
  // File → 16 kHz mono samples; empty = files cannot be decoded in this build.
  std::function<std::vector<float>(const std::filesystem::path&, const std::function<void(double)>&)> decode;
  // Puts text on the clipboard.
  std::function<Status(const std::string&)> copy_to_clipboard;
  // The tray's file picker (main thread): the chosen file, absent when cancelled.
  std::function<std::optional<std::filesystem::path>(const std::string& title)> choose_file;
  // A system open panel that blocks its caller, which must not be the main thread (macOS); when
  // set it is used instead of `choose_file`, on a thread of its own.
  std::function<std::optional<std::filesystem::path>(const std::string& title)> choose_file_blocking;
  // Opens a file with the desktop's default application.
  std::function<Status(const std::filesystem::path&)> open_file;
  // The diarizer and embedder when diarization is on; absent = none available.
  std::function<std::optional<FileDiarization>()> diarization;
  // The voice-print store for naming speakers and enrolling unknown ones; null = none.
  std::function<std::shared_ptr<VoicePrintStore>()> voiceprint_store;
};

}  // namespace delvanook
