#pragma once

#include <memory>

#include "app/context/meeting_services.h"

namespace delvanook {

// The voice-print windows of the desktop build (Qt), recording enrolments from `make_microphone`.
std::shared_ptr<VoicePrintDialogs> make_qt_voiceprint_dialogs(AudioSourceFactory make_microphone);

}  // namespace delvanook
