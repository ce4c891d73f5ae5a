#pragma once

#include <string>

namespace delvanook {

// Smooths per-chunk language guesses in the mixed Russian/English mode: a
// confident guess is taken as is, a weak one is decided by a moving average of
// the Russian evidence. Not thread-safe (used from the pipeline worker only).
class LanguageTracker {
 public:
  // Probability above which a guess is taken as is (strictly greater).
  static constexpr double CONFIDENCE_THRESHOLD = 0.6;
  // Weight of the newest evidence in the moving average.
  static constexpr double EMA_ALPHA = 0.4;

  // The language to record for a chunk detected as `detected_lang` with `prob`.
  std::string get_language(const std::string& detected_lang, double prob);
  void reset();

  double ema_ru() const { return ema_ru_; }
  const std::string& last_confident_lang() const { return last_confident_lang_; }

 private:
  double ema_ru_ = 0.5;
  std::string last_confident_lang_ = "ru";
};

}  // namespace delvanook
