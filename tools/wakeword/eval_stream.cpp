// Runs a long recording through the listener's signal path and detection rule, for measuring
// false rejects and false accepts of the keyword models.
//
//   delvanook_wakeword_eval MODEL_DIR MODE IN.f32 [CONSECUTIVE [ACTIVE]]
//
// IN.f32 is 16 kHz mono float32 (-1..1). MODE "listener": automatic gain per 1280-sample
// buffer, the detection rule (levels 0.3/0.6, CONSECUTIVE in a row, default 2, cooldown
// 1.5 s) over the ACTIVE words (comma-separated; default every word). MODE "watcher": the stop watcher's x15 clipped int16 and its rule on
// "stop" (0.9 once or 0.5 twice in a row). One line per detection: seconds, word, score, trigger.
// MODE "listener-scores" and "watcher-scores" apply the same levels but no rule: one line per
// chunk, the seconds and every word's score in model-name order (for calibrating the models).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "infra/wakeword/keyword_engine.h"
#include "infra/wakeword/wakeword_signal.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: delvanook_wakeword_eval MODEL_DIR listener|watcher|listener-scores|watcher-scores IN.f32 [CONSECUTIVE [ACTIVE]]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string mode = argv[2];
  const int consecutive = argc > 4 ? std::stoi(argv[4]) : 2;
  try {
    std::vector<fs::path> classifiers;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto& p = entry.path();
      if (p.extension() != ".onnx" || p.filename() == "melspectrogram.onnx" || p.filename() == "embedding_model.onnx")
        continue;
      if (delvanook::KeywordEngine::keyword_classifier_problem(p).empty()) classifiers.push_back(p);
    }
    std::sort(classifiers.begin(), classifiers.end());
    delvanook::KeywordEngine engine(dir / "melspectrogram.onnx", dir / "embedding_model.onnx", classifiers);
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the input");
    delvanook::AdaptiveGain gain(15.0);
    delvanook::DetectionRule rule(1.5, consecutive);
    if (argc > 5) {
      std::vector<std::string> active;
      std::string list = argv[5];
      for (std::size_t pos = 0; pos <= list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        active.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
      }
      rule.set_active_words(active);
    }
    rule.begin(0.0, 1.0);
    const bool scores_only = mode == "listener-scores" || mode == "watcher-scores";
    std::vector<float> buffer(1280);
    long chunk = 0;
    int run = 0;
    while (in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size() * 4))) {
      const double t = static_cast<double>(chunk + 1) * 0.08;
      ++chunk;
      if (scores_only) {
        const auto scores = mode == "watcher-scores" ? engine.predict(delvanook::to_int16(buffer, 15.0))
                                                     : engine.predict(gain.convert(buffer));
        std::printf("%.2f", t);
        for (const auto& [word, score] : scores) std::printf(" %.7g", score);
        std::printf("\n");
        continue;
      }
      if (mode == "watcher") {
        const auto scores = engine.predict(delvanook::to_int16(buffer, 15.0));
        const double s = scores.count("stop") ? scores.at("stop") : 0.0;
        std::string how;
        if (s >= 0.9) {
          how = "single-high";
        } else if (s >= 0.5) {
          if (++run >= 2) how = "consec=" + std::to_string(run);
        } else {
          run = 0;
        }
        if (!how.empty()) {
          std::printf("%.2f stop %.4f %s\n", t, s, how.c_str());
          run = 0;
          engine.reset();  // the watcher ends with the take
        }
        continue;
      }
      const auto scores = engine.predict(gain.convert(buffer));
      for (const auto& d : rule.on_scores(scores, t)) std::printf("%.2f %s %.4f %s\n", t, d.word.c_str(), d.score, d.trigger.c_str());
    }
    std::fprintf(stderr, "processed %ld chunks (%.1f s)\n", chunk, chunk * 0.08);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
