/*
 * Groups windows already judged as speech or silence into pieces. Silent windows wait in a short
 * ring; the first speech window moves them to the front of the piece, which then grows until
 * enough silence follows, the length limit is reached or flush is called. Window buffers circulate
 * between the ring and a spare list.
 */
#include "core/audio/chunk_state_machine.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/py_format.h"

namespace delvanook {

// The zero test in the initialiser is needed because the division would run before the body can
// throw. With the defaults the ring holds 4800 / 512 + 1 = 10 windows.
ChunkStateMachine::ChunkStateMachine(Options options)
    : options_(std::move(options)),
      ring_capacity_(options_.window_samples == 0 ? 0 : options_.padding_samples / options_.window_samples + 1) {
  if (options_.window_samples == 0)
    throw std::invalid_argument("window_samples must be positive");
}

std::optional<AudioChunk> ChunkStateMachine::push(std::span<const float> window, bool is_speech, double probability) {
  if (is_speech) {
    if (!speaking_) {
      speaking_ = true;
      for (auto& w : ring_) {
        speech_.insert(speech_.end(), w.begin(), w.end());
        spare_.push_back(std::move(w));
      }
      ring_.clear();
      get_logger(options_.logger_name)->debug(fmt::format("Speech started (prob={:.2f})", probability));
    }
    speech_.insert(speech_.end(), window.begin(), window.end());
    silence_samples_ = 0;
    if (options_.max_speech_samples > 0 && speech_.size() >= options_.max_speech_samples) {
      get_logger(options_.logger_name)
          ->info("Forced chunk boundary at max_speech={}s",
                 py_float(static_cast<double>(options_.max_speech_samples) / options_.sample_rate));
      // speaking_ stays true, so the next window continues directly in a new piece without
      // padding.
      return take_buffer(false);
    }
    return std::nullopt;
  }
  if (speaking_) {
    // Trailing silence stays in the piece, so the recogniser sees the word's decay.
    speech_.insert(speech_.end(), window.begin(), window.end());
    silence_samples_ += window.size();
    // Counted in whole windows: with the defaults, 3200 samples are reached at the seventh silent
    // window (3584).
    if (silence_samples_ >= options_.min_silence_samples) {
      speaking_ = false;
      silence_samples_ = 0;
      return take_buffer(false);
    }
    return std::nullopt;
  }
  std::vector<float> w;
  if (!spare_.empty()) {
    w = std::move(spare_.back());
    spare_.pop_back();
  }
  w.assign(window.begin(), window.end());
  ring_.push_back(std::move(w));
  // Once full, the ring drops its oldest window and keeps that buffer for reuse.
  if (ring_.size() > ring_capacity_) {
    spare_.push_back(std::move(ring_.front()));
    ring_.pop_front();
  }
  return std::nullopt;
}

std::optional<AudioChunk> ChunkStateMachine::take_buffer(bool is_final) {
  if (speech_.empty())
    return std::nullopt;
  AudioChunk chunk;
  chunk.audio = std::move(speech_);
  chunk.is_final = is_final;
  speech_ = {};
  // The limit is checked after appending, hence room for one extra window.
  speech_.reserve(options_.max_speech_samples > 0 ? options_.max_speech_samples + options_.window_samples : 0);
  return chunk;
}

std::optional<AudioChunk> ChunkStateMachine::flush() {
  auto chunk = take_buffer(true);
  if (chunk)
    speaking_ = false;
  return chunk;
}

void ChunkStateMachine::reset() {
  speaking_ = false;
  silence_samples_ = 0;
  speech_.clear();
  for (auto& w : ring_)
    spare_.push_back(std::move(w));
  ring_.clear();
}

}  // namespace delvanook
