#pragma once

#include <memory>

#include "app/context/meeting_services.h"
#include "infra/audio/audio_output.h"

namespace delvanook {

// The voice-print windows of the desktop build (Qt), recording enrolments from `make_microphone`
// and playing samples through `output` (null: the default output device through PortAudio).
std::shared_ptr<VoicePrintDialogs> make_qt_voiceprint_dialogs(AudioSourceFactory make_microphone,
                                                              std::shared_ptr<AudioOutput> output = nullptr);

}  // namespace delvanook
