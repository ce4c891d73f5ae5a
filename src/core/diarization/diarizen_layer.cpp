/*
 * Turns a whole recording into numbered speaker turns by passing it to a pluggable engine as 16
 * kHz WAV bytes. The constructor only checks that the checkpoint is on disk; the engine is built
 * on the first diarization call and kept until close(). One mutex guards the engine pointer, the
 * loaded flag and the error text, but inference runs outside it. Load and inference exceptions are
 * logged and give an empty result.
 */
#include "core/diarization/diarizen_layer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "common/wav_file.h"
#include "common/logging.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("diarization"); }

// Linear interpolation to 16 kHz; this backend's engine sees speech, not music.
std::vector<float> to_16k(std::span<const float> audio, int rate) {
  // The rate must be positive, because it ends up as a divisor below; diarize_full_audio rejects
  // other values first.
  if (rate == 16000) return std::vector<float>(audio.begin(), audio.end());
  // Dividing by the gcd keeps the ratio in small whole numbers: 44100 Hz gives g = 100, up = 160,
  // down = 441, so 441 input samples become 160.
  const long g = std::gcd(16000L, static_cast<long>(rate));
  const double up = 16000.0 / g, down = static_cast<double>(rate) / g;
  const auto n = static_cast<std::size_t>(std::floor(audio.size() * up / down));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = i * down / up;
    const auto k = static_cast<std::size_t>(x);
    const double f = x - k;
    // Both indices are clamped so that the last output samples repeat the final input sample
    // instead of reading past the end.
    const float a = audio[std::min(k, audio.size() - 1)], b = audio[std::min(k + 1, audio.size() - 1)];
    out[i] = static_cast<float>(a + (b - a) * f);
  }
  return out;
}

}  // namespace

std::string encode_wav16(std::span<const float> samples) {
  return wav_pcm16_bytes(samples, 16000);
}

DiarizenLayer::DiarizenLayer(std::optional<fs::path> ckpt_dir, std::optional<fs::path> emb_model_path,
                             std::optional<std::string> device, DiarizenEngineFactory engine_factory,
                             const fs::path& app_root)
    : ckpt_dir_(ckpt_dir ? *ckpt_dir : app_root / DIARIZEN_DEFAULT_CKPT_DIR),
      emb_model_path_(std::move(emb_model_path)),
      device_(std::move(device)),
      factory_(std::move(engine_factory)) {
  std::error_code ec;
  // The error_code overloads report a missing or unreadable path as false instead of throwing from
  // the constructor.
  loaded_ = fs::is_directory(ckpt_dir_, ec) && fs::is_regular_file(ckpt_dir_ / DIARIZEN_CHECKPOINT_FILE, ec);
  if (!loaded_)
    logger()->warn(
        "Stage O ckpt dir missing or incomplete at {} — layer will be unavailable; falling back to Stage N is the "
        "caller's job",
        ckpt_dir_.string());
}

bool DiarizenLayer::is_loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::string DiarizenLayer::load_error() const {
  std::lock_guard lock(mutex_);
  return load_error_;
}

void DiarizenLayer::close() {
  std::lock_guard lock(mutex_);
  // loaded_ stays as it was, so a later diarization call builds the engine again.
  engine_.reset();
}

bool DiarizenLayer::ensure_engine() {
  // Held through the factory call, so concurrent callers cannot build two engines; is_loaded() and
  // close() wait meanwhile.
  std::lock_guard lock(mutex_);
  if (!loaded_) return false;
  if (engine_) return true;
  try {
    // The embedding model would be a pickled download: never fetched, it must be given.
    if (!emb_model_path_) throw std::runtime_error("no embedding model given (pickled models are not downloaded)");
    if (!factory_) throw std::runtime_error("no engine for this checkpoint in this build");
    engine_ = factory_(fs::absolute(ckpt_dir_), *emb_model_path_);
    if (!engine_) throw std::runtime_error("the engine factory returned nothing");
    logger()->info("Stage O DiariZen pipeline loaded from {} (emb={})", ckpt_dir_.string(),
                   emb_model_path_->filename().string());
    return true;
  } catch (const std::exception& e) {
    load_error_ = e.what();
    // Makes the failure permanent for this object: later calls return at the first check without
    // retrying.
    loaded_ = false;
    logger()->error("Stage O pipeline load failed: {}", e.what());
    return false;
  }
}

std::vector<DiarizedSegment> DiarizenLayer::diarize_full_audio(std::span<const float> audio, int sample_rate) {
  if (!ensure_engine() || audio.empty() || sample_rate <= 0) return {};
  std::shared_ptr<DiarizenEngine> engine;
  {
    std::lock_guard lock(mutex_);
    // The shared copy keeps the engine alive through inference even if close() runs meanwhile.
    engine = engine_;
  }
  // close() may have run between ensure_engine() and the lock above.
  if (!engine) return {};
  std::vector<LabelledSegment> labelled;
  try {
    labelled = engine->diarize_wav(encode_wav16(to_16k(audio, sample_rate)));
  } catch (const std::exception& e) {
    logger()->error("Stage O inference failed: {}", e.what());
    return {};
  }
  std::map<std::string, int> numbers;
  std::vector<DiarizedSegment> out;
  for (const auto& s : labelled) {
    if (!std::isfinite(s.start_sec) || !std::isfinite(s.end_sec)) continue;
    // Numbers follow the first appearance of each label in the engine's output: labels B, A, B
    // become 0, 1, 0. Skipped non-finite segments use up no number.
    const int id = numbers.emplace(s.label, static_cast<int>(numbers.size())).first->second;
    out.push_back({s.start_sec, s.end_sec, id});
  }
  // Sorting comes after numbering, so ids are not reassigned by time; turns with equal starts keep
  // the engine's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start_sec < b.start_sec; });
  logger()->info("Stage O: {} turns, {} speakers", out.size(), numbers.size());
  return out;
}

}  // namespace delvanook
