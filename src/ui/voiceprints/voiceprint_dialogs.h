#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "core/audio/audio_source.h"
#include "core/diarization/speech_functions.h"
#include "core/diarization/voiceprint_store.h"
#include "infra/audio/audio_output.h"

// The voice-print windows: enrolling a new voice from a recording (with a level meter), the
// list of enrolled voices, and the post-meeting correction of speakers. Their logic is in
// enroll_model.h and correction_model.h.
//
// Thread-safety: create and use on the GUI thread only. The enrolment recording runs on the
// dialog's own thread "EnrollRecorder", which posts every widget change back to the GUI thread
// and is joined when the dialog closes.

namespace delvanook {

// Opens the enrolment window (non-modal, deletes itself on close) and returns it.
QDialog* open_enroll_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, ExtractEmbeddingFn embed,
                            AudioSourceFactory make_microphone, std::optional<int> audio_device,
                            std::filesystem::path samples_dir, double record_seconds = 30.0,
                            std::function<void(const Speaker&)> on_enrolled = {});

// Opens the speaker list (non-modal, deletes itself on close) and returns it. Its sample lists
// play samples through `output` (null: playing reports the missing output).
QDialog* open_speaker_list_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store,
                                  std::shared_ptr<AudioOutput> output = nullptr);

// Opens one voice's sample list (non-modal, deletes itself on close) and returns it;
// `on_change` is called after every deletion.
QDialog* open_sample_details_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, Speaker speaker,
                                    std::function<void()> on_change = {}, std::shared_ptr<AudioOutput> output = nullptr);

// Opens the correction window for a session directory; with nothing to correct shows the
// no-data box and returns null. `on_applied` receives global speaker id → chosen name. Each
// speaker's clip plays through `output`.
QDialog* open_correction_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store,
                                std::filesystem::path session_dir,
                                std::function<void(const std::map<int, std::string>&)> on_applied = {},
                                std::shared_ptr<AudioOutput> output = nullptr);

}  // namespace delvanook
