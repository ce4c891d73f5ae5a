#pragma once

#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/speech_synth.h"

// Two held-out voices taking turns, as the long diarized tests speak them: the voices, a clip
// trimmed to what is heard, a quiet room's noise floor, the labelled turns of a Markdown
// transcript and the share of one voice's speech a label covers.

namespace delvanook::test {

// Held out from the speech model's training and from the diarization stand-ins' (neither their
// espeak-ng base voice nor their variant was trained on).
struct HeldOutVoice {
  const char* name;
  int pitch;
};
inline constexpr HeldOutVoice HELD_OUT_VOICES[2] = {{"en-gb-x-gbclan+m6", 42}, {"en-gb-x-gbcwmd+f5", 58}};
inline constexpr int HELD_OUT_SPEED = 150;

// What a held-out voice says, trimmed to the audible part.
inline std::vector<float> say(const std::string& text, int voice) {
  const auto clip = speak(text, HELD_OUT_VOICES[voice].name, HELD_OUT_SPEED, HELD_OUT_VOICES[voice].pitch);
  const auto [b, e] = audible_span(clip);
  return std::vector<float>(clip.begin() + static_cast<std::ptrdiff_t>(b), clip.begin() + static_cast<std::ptrdiff_t>(e));
}

// Gaussian noise of `rms` (0.001 is about -60 dBFS) under everything, the same for a seed.
inline void add_noise_floor(std::vector<float>& audio, float rms, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, rms);
  for (auto& x : audio) x += noise(rng);
}

struct SpokenTurn {
  double start_sec, end_sec;
  int speaker;
  std::string text;
};

struct LabelledSpan {
  double start_sec, end_sec;
  std::string label;
};

// Markdown turns "**[hh:mm:ss] Label:** text" → (label, text), in order.
inline std::vector<std::pair<std::string, std::string>> markdown_turns(const std::string& md) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(md);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("**[")) continue;
    const auto close = line.find(":** ");
    const auto label_start = line.find("] ");
    if (close == std::string::npos || label_start == std::string::npos) continue;
    out.emplace_back(line.substr(label_start + 2, close - label_start - 2), line.substr(close + 4));
  }
  return out;
}

// Share of a reference speaker's speech (10 ms frames) covered by spans labelled `label`.
inline double labelled_share(const std::vector<SpokenTurn>& reference, int speaker,
                             const std::vector<LabelledSpan>& spans, const std::string& label) {
  double frames = 0, labelled = 0;
  for (const auto& r : reference) {
    if (r.speaker != speaker) continue;
    for (double t = r.start_sec + 0.005; t < r.end_sec; t += 0.01) {
      ++frames;
      for (const auto& s : spans)
        if (s.start_sec <= t && t < s.end_sec && s.label == label) {
          ++labelled;
          break;
        }
    }
  }
  return frames > 0 ? labelled / frames : 0.0;
}

}  // namespace delvanook::test
