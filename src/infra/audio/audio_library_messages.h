#pragma once

// The audio library probes every host API when it starts; ALSA and JACK print what they find
// missing straight to standard error. These messages go to the log instead.

namespace delvanook {

// Sends ALSA's library messages to the "audio" logger at debug level, silences JACK's when
// its library is loaded, and keeps JACK from starting a server of its own. Call before the
// audio library initialises; later calls do nothing.
// Thread-safety: may be called from any thread.
void route_audio_library_messages_to_log();

}  // namespace delvanook
