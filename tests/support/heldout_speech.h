#pragma once

// The held-out speech of the small trained model (tests/data/speech_model/heldout.tsv):
// espeak-ng parameters, lead silence, reference text and speech bounds per clip.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/speech_synth.h"

namespace delvanook::test {

struct HeldoutItem {
  std::string id;
  std::string set;   // "seen" (training voices, held-out speed and pitch) or "unseen" voices
  std::string lang;  // "en" or "ru"
  std::string kind;  // "en", "ru" or "mixed"
  std::string voice;
  int speed = 0;
  int pitch = 0;
  int lead_ms = 0;
  double ref_start = 0.0;
  double ref_end = 0.0;
  std::string text;
};

inline std::vector<HeldoutItem> read_heldout(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<HeldoutItem> items;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t'))
      f.push_back(cell);
    if (f.size() != 11)
      throw std::runtime_error("bad heldout.tsv line: " + line);
    items.push_back({f[0], f[1], f[2], f[3], f[4], std::stoi(f[5]), std::stoi(f[6]), std::stoi(f[7]),
                     std::stod(f[8]), std::stod(f[9]), f[10]});
  }
  return items;
}

// 16 kHz samples: lead_ms of silence, then the espeak-ng clip resampled by sox.
inline std::vector<float> synthesize(const HeldoutItem& item) {
  std::vector<float> samples(static_cast<std::size_t>(item.lead_ms) * 16, 0.0f);
  const auto speech = test::speak(item.text, item.voice, item.speed, item.pitch);
  samples.insert(samples.end(), speech.begin(), speech.end());
  return samples;
}

}  // namespace delvanook::test
