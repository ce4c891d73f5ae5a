#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace delvanook::test {

// True when a program is on PATH.
inline bool tool_available(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool speech_tools_available() { return tool_available("espeak-ng") && tool_available("sox"); }

// Speaks `text` with espeak-ng and converts it with sox to 16 kHz mono samples.
// Only letters, digits, spaces and simple punctuation are allowed in `text` and `voice`.
inline std::vector<float> speak(const std::string& text, const std::string& voice = "en-us", int speed = 160,
                                int pitch = 50) {
  for (const unsigned char c : text + voice)
    if (!(c >= 0x80 || std::isalnum(c) || c == ' ' || c == '-' || c == ',' || c == '.' || c == '+'))
      throw std::invalid_argument("unexpected character in text to speak");
  const std::string command = "espeak-ng -v " + voice + " -s " + std::to_string(speed) + " -p " + std::to_string(pitch) + " --stdout '" + text +
                              "' | sox -D -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer -";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    throw std::runtime_error("cannot run: " + command);
  std::vector<float> samples;
  int16_t buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
    for (std::size_t i = 0; i < n; ++i)
      samples.push_back(static_cast<float>(buffer[i]) / 32768.0f);
  if (pclose(pipe) != 0 || samples.empty())
    throw std::runtime_error("failed: " + command);
  return samples;
}

// First and one-past-last sample louder than `level` (the audible part).
inline std::pair<std::size_t, std::size_t> audible_span(const std::vector<float>& s, float level = 0.02f) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::fabs(s[b]) <= level)
    ++b;
  while (e > b && std::fabs(s[e - 1]) <= level)
    --e;
  return {b, e};
}

inline void append_silence(std::vector<float>& s, std::size_t samples) { s.insert(s.end(), samples, 0.0f); }

}  // namespace delvanook::test
