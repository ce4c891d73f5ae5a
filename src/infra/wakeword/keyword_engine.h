#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace delvanook {

// The scoring side of the wake-word listener: 1280 int16 samples at 16 kHz in, one score per
// word out, with streaming state kept between calls.
// Thread-safety: implementations are internally locked (predict and reset may come from
// the listener's audio thread and the spoken-stop watcher).
class KeywordScorer {
 public:
  virtual ~KeywordScorer() = default;
  // Scores the newest chunk: model name to a score in 0..1. Throws on engine errors.
  virtual std::map<std::string, double> predict(std::span<const std::int16_t> chunk) = 0;
  // Forgets the streaming state (audio tail, mel frames, embeddings).
  virtual void reset() = 0;
  // Names of the loaded word models, sorted.
  virtual std::vector<std::string> model_names() const = 0;
};

// Keyword engine over the shared feature models and one classifier per word:
// mel frames (32 bins, scaled x/10 + 2) of the last 1760 samples per 80 ms chunk, one 96-value
// embedding per 8 new mel frames over the last 76 frames, and each classifier scoring the
// newest window of embeddings its input shape asks for.
// Thread-safety: thread-safe; predict and reset are serialised under one lock.
class KeywordEngine final : public KeywordScorer {
 public:
  static constexpr int CHUNK_SAMPLES = 1280;
  static constexpr int MEL_BINS = 32;
  static constexpr int EMBEDDING_FRAMES = 76;
  static constexpr int EMBEDDING_SIZE = 96;

  // Loads the feature models and the classifiers; throws std::runtime_error naming the file
  // that failed. A classifier path whose model is not a keyword classifier ([1, N, 96] in,
  // one score out) throws too: callers filter with is_keyword_classifier first.
  KeywordEngine(const std::filesystem::path& melspectrogram_model, const std::filesystem::path& embedding_model,
                const std::vector<std::filesystem::path>& classifiers);
  ~KeywordEngine() override;
  KeywordEngine(const KeywordEngine&) = delete;
  KeywordEngine& operator=(const KeywordEngine&) = delete;

  std::map<std::string, double> predict(std::span<const std::int16_t> chunk) override;
  void reset() override;
  std::vector<std::string> model_names() const override;

  // Window length (embeddings) of each word model.
  std::map<std::string, int> window_lengths() const;
  // Feeds one chunk and returns the newest `frames` embeddings (oldest first, frames x 96),
  // without scoring. For training-data dumps.
  std::vector<float> push_features(std::span<const std::int16_t> chunk, int frames);

  // Empty when `path` is a keyword classifier this engine can run; otherwise why not.
  static std::string keyword_classifier_problem(const std::filesystem::path& path);

 private:
  struct Impl;
  void push_locked(std::span<const std::int16_t> chunk);
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
};

}  // namespace delvanook
