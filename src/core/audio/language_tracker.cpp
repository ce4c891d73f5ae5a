/*
 * Picks a language for each chunk from its guess and a running average that every call updates, so
 * the order of calls matters.
 */
#include "core/audio/language_tracker.h"

namespace delvanook {

std::string LanguageTracker::get_language(const std::string& detected_lang, double prob) {
  const double evidence = detected_lang == "ru" ? prob : detected_lang == "en" ? 1.0 - prob : 0.3;
  ema_ru_ = EMA_ALPHA * evidence + (1.0 - EMA_ALPHA) * ema_ru_;
  if (prob > CONFIDENCE_THRESHOLD) {
    last_confident_lang_ = detected_lang;
    return detected_lang;
  }
  // Between 0.45 and 0.55 the average favours neither language, and the last confident guess
  // decides.
  if (ema_ru_ > 0.55)
    return "ru";
  if (ema_ru_ < 0.45)
    return "en";
  return last_confident_lang_;
}

void LanguageTracker::reset() {
  ema_ru_ = 0.5;
  last_confident_lang_ = "ru";
}

}  // namespace delvanook
