// Computes keyword-classifier inputs with the program's own feature pipeline, for training.
//
//   delvanook_wakeword_dump MODEL_DIR FRAMES CLIPS.bin OUT.f32
//
// CLIPS.bin holds clips one after another, each as int32 sample count, int32 emit count,
// int32 chunk indices (ascending), then the int16 samples at 16 kHz. Every clip starts from a
// reset engine; after each listed chunk (0-based, 1280 samples each) the newest FRAMES
// embeddings are written to OUT.f32 as float32 (FRAMES x 96). With FRAMES 0 the tool instead
// scores every chunk of every clip with the classifiers in MODEL_DIR and writes one line per
// clip to OUT: the maximum score of each model, in model-name order.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "infra/wakeword/keyword_engine.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: delvanook_wakeword_dump MODEL_DIR FRAMES CLIPS.bin OUT\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const int frames = std::stoi(argv[2]);
  std::vector<fs::path> classifiers;
  if (frames == 0) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto& p = entry.path();
      if (p.extension() != ".onnx" || p.filename() == "melspectrogram.onnx" || p.filename() == "embedding_model.onnx")
        continue;
      if (delvanook::KeywordEngine::keyword_classifier_problem(p).empty()) classifiers.push_back(p);
    }
  }
  try {
    delvanook::KeywordEngine engine(dir / "melspectrogram.onnx", dir / "embedding_model.onnx", classifiers);
    std::ifstream in(argv[3], std::ios::binary);
    std::ofstream out(argv[4], std::ios::binary);
    if (!in || !out) throw std::runtime_error("cannot open the input or the output");
    const auto names = engine.model_names();
    std::int32_t n = 0, emit = 0;
    long clips = 0;
    while (in.read(reinterpret_cast<char*>(&n), 4) && in.read(reinterpret_cast<char*>(&emit), 4)) {
      std::vector<std::int32_t> at(static_cast<std::size_t>(emit));
      in.read(reinterpret_cast<char*>(at.data()), emit * 4);
      std::vector<std::int16_t> samples(static_cast<std::size_t>(n));
      in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(n) * 2);
      if (!in) throw std::runtime_error("truncated clip file");
      engine.reset();
      std::size_t next = 0;
      std::map<std::string, double> best;
      for (std::int32_t c = 0; (c + 1) * 1280 <= n; ++c) {
        std::span<const std::int16_t> chunk(samples.data() + static_cast<std::size_t>(c) * 1280, 1280);
        if (frames == 0) {
          for (const auto& [name, score] : engine.predict(chunk)) best[name] = std::max(best[name], score);
          continue;
        }
        const auto window = engine.push_features(chunk, frames);
        while (next < at.size() && at[next] == c) {
          out.write(reinterpret_cast<const char*>(window.data()), static_cast<std::streamsize>(window.size() * 4));
          ++next;
        }
      }
      if (frames == 0) {
        std::string line;
        for (const auto& name : names) line += std::to_string(best[name]) + " ";
        line += "\n";
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
      }
      ++clips;
    }
    std::cerr << "processed " << clips << " clips\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
