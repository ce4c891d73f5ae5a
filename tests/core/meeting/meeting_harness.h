#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/sample_ring.h"
#include "core/audio/audio_source.h"
#include "core/diarization/speech_functions.h"

// A scripted meeting and the speech functions the recorder is given. The synthetic functions
// stand in for the recogniser and the diarization models: each voice is a tone with harmonics
// at its own pitch, the diarizer finds turns from the signal, the embedder returns a
// voice-specific vector and the transcriber "recognises" a voice's word. The functions are a
// plain struct, so the same harness can later take the real recogniser and models.

namespace delvanook::test {

inline constexpr int RATE = 16000;

struct SpeechFunctions {
  TranscribeFn transcribe;
  DiarizeFullAudioFn diarize;
  ExtractEmbeddingFn embed;
};

// Pitches of the synthetic voices, Hz.
inline const std::vector<double> VOICE_PITCH = {210.0, 330.0, 470.0, 620.0};
// What the synthetic transcriber hears from each voice.
inline const std::vector<std::string> VOICE_WORD = {"alpha", "bravo", "charlie", "delta"};

struct ScriptTurn {
  int voice = 0;  // -1: silence
  double seconds = 1.0;
};

// The reference turns of a script: (start, end, voice).
struct ReferenceTurn {
  double start = 0.0, end = 0.0;
  int voice = 0;
};

inline std::vector<float> render(const std::vector<ScriptTurn>& script, std::vector<ReferenceTurn>* reference = nullptr,
                                 double gap_sec = 0.3) {
  std::vector<float> out;
  for (const auto& t : script) {
    const std::size_t n = static_cast<std::size_t>(t.seconds * RATE);
    if (t.voice >= 0) {
      const double f = VOICE_PITCH[static_cast<std::size_t>(t.voice)];
      if (reference) reference->push_back({out.size() / double(RATE), (out.size() + n) / double(RATE), t.voice});
      for (std::size_t i = 0; i < n; ++i) {
        const double x = 2 * std::numbers::pi * f * static_cast<double>(i) / RATE;
        out.push_back(static_cast<float>(0.25 * std::sin(x) + 0.1 * std::sin(2 * x) + 0.05 * std::sin(3 * x)));
      }
    } else {
      out.insert(out.end(), n, 0.0f);
    }
    out.insert(out.end(), static_cast<std::size_t>(gap_sec * RATE), 0.0f);
  }
  return out;
}

inline double goertzel(std::span<const float> x, double f) {
  const double w = 2 * std::numbers::pi * f / RATE, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(std::max<std::size_t>(1, x.size()));
}

// The voice that dominates `x`, or -1 for silence.
inline int dominant_voice(std::span<const float> x) {
  double energy = 0;
  for (float v : x) energy += double(v) * v;
  if (x.empty() || energy / x.size() < 1e-4) return -1;
  int best = 0;
  double best_p = -1;
  for (std::size_t k = 0; k < VOICE_PITCH.size(); ++k) {
    const double p = goertzel(x, VOICE_PITCH[k]);
    if (p > best_p) best_p = p, best = static_cast<int>(k);
  }
  return best;
}

inline SpeechFunctions synthetic_speech_functions() {
  SpeechFunctions f;
  f.transcribe = [](std::span<const float> audio) -> std::string {
    const int v = dominant_voice(audio);
    return v < 0 ? std::string() : VOICE_WORD[static_cast<std::size_t>(v)];
  };
  f.diarize = [](std::span<const float> audio) {
    constexpr std::size_t FRAME = RATE / 10;
    std::vector<DiarizedSegment> turns;
    std::map<int, int> local;
    int current = -1;
    for (std::size_t at = 0; at + FRAME <= audio.size(); at += FRAME) {
      const int v = dominant_voice(audio.subspan(at, FRAME));
      const double t0 = at / double(RATE), t1 = (at + FRAME) / double(RATE);
      if (v >= 0 && v == current) {
        turns.back().end_sec = t1;
      } else if (v >= 0) {
        const int id = local.emplace(v, static_cast<int>(local.size())).first->second;
        turns.push_back({t0, t1, id});
      }
      current = v;
    }
    return turns;
  };
  f.embed = [](std::span<const float> audio) -> std::optional<std::vector<float>> {
    std::vector<float> e;
    for (double p : VOICE_PITCH) e.push_back(static_cast<float>(std::sqrt(goertzel(audio, p))));
    for (double p : {150.0, 900.0, 1300.0, 1700.0}) e.push_back(static_cast<float>(std::sqrt(goertzel(audio, p))));
    double n = 0;
    for (float v : e) n += double(v) * v;
    if (n < 1e-12) return std::nullopt;
    return e;
  };
  return f;
}

// The embedding a voice gets from `functions` (for enrolling it).
inline std::vector<float> voice_embedding(const SpeechFunctions& functions, int voice) {
  return *functions.embed(render({{voice, 2.0}}, nullptr, 0.0));
}

// A microphone whose capture thread is the test: push() writes into the recorder's ring,
// waiting while it is full, so audio goes in faster than real time without being dropped.
class PushSource final : public AudioSource {
 public:
  struct Channel {
    std::atomic<SampleRing*> ring{nullptr};
    std::atomic<bool> fail{false};
    // Returns false when the source is not started.
    bool push(std::span<const float> samples, std::size_t block = 1600) {
      for (std::size_t pos = 0; pos < samples.size();) {
        SampleRing* r = ring.load();
        if (!r) return false;
        // Only what fits, so the ring never drops anything.
        const std::size_t n = std::min({block, samples.size() - pos, r->capacity() - r->size()});
        if (n == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        pos += r->write(samples.subspan(pos, n));
      }
      return true;
    }
  };

  explicit PushSource(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~PushSource() override { stop(); }
  Result<AudioSourceInfo> start(SampleRing& ring) override {
    if (channel_->fail.load()) return Status::error(ErrorKind::unavailable, "device busy");
    channel_->ring = &ring;
    open_ = true;
    return AudioSourceInfo{3, 1, RATE, 1600};
  }
  void stop() override {
    open_ = false;
    channel_->ring = nullptr;
  }
  bool is_open() const override { return open_; }

 private:
  std::shared_ptr<Channel> channel_;
  bool open_ = false;
};

inline AudioSourceFactory push_source_factory(std::shared_ptr<PushSource::Channel> channel) {
  return [channel](std::optional<int>) -> std::unique_ptr<AudioSource> { return std::make_unique<PushSource>(channel); };
}

}  // namespace delvanook::test
