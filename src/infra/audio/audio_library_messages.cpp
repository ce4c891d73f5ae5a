#include "infra/audio/audio_library_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/logging.h"

#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#endif

namespace delvanook {

namespace {

#if defined(__linux__)
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  get_logger("audio")->debug("ALSA lib {}:{}:({}) {}{}{}", file ? file : "?", line, function ? function : "?", text,
                             err ? ": " : "", err ? snd_strerror(err) : "");
}

void jack_message(const char* text) { get_logger("audio")->debug("JACK: {}", text ? text : ""); }
#endif

}  // namespace

void route_audio_library_messages_to_log() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__linux__)
    snd_lib_error_set_handler(alsa_message);
    // Without a running JACK server its client library would try to start one.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    // The JACK client library comes with the audio library when it was built with JACK;
    // its message hooks are looked up rather than linked, so that builds without it work.
    using Setter = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, name))) set(jack_message);
    }
#endif
  });
}

}  // namespace delvanook
