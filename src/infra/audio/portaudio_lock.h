#pragma once

#include <mutex>

namespace delvanook {

// PortAudio is not thread-safe: every library call outside stream callbacks, capture and
// playback alike, is made under this one lock.
std::recursive_mutex& portaudio_mutex();

}  // namespace delvanook
