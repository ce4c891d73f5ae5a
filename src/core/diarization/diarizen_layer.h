#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/chunk_diarizer.h"

// The heavy whole-recording diarization backend: an outside engine that takes a checkpoint
// directory and an in-memory 16 kHz mono 16-bit WAV and returns labelled time segments. This
// program ships no such engine and never loads the checkpoint's pickled weights itself, so
// unless the application supplies an engine factory the layer stays unloaded and callers use
// the streaming layer's diarization.
//
// Thread-safety: thread-safe; engine creation is serialised by a mutex.

namespace delvanook {

inline constexpr const char* DIARIZEN_CHECKPOINT_FILE = "pytorch_model.bin";
inline constexpr const char* DIARIZEN_DEFAULT_CKPT_DIR =
    "training/stage_o_diarizen/safe_ckpts_large/v2_epoch_0002_der144_pipeline";

struct LabelledSegment {
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::string label;
};

// The outside engine. diarize_wav may throw.
class DiarizenEngine {
 public:
  virtual ~DiarizenEngine() = default;
  virtual std::vector<LabelledSegment> diarize_wav(const std::string& wav_bytes) = 0;
};

// Creates the engine from (checkpoint directory, embedding-model path); may throw.
using DiarizenEngineFactory =
    std::function<std::unique_ptr<DiarizenEngine>(const std::filesystem::path&, const std::filesystem::path&)>;

// Mono 16-bit PCM 16 kHz WAV bytes: samples clipped to [-1, 1], × 32767, truncated toward zero.
std::string encode_wav16(std::span<const float> samples);

class DiarizenLayer {
 public:
  // `ckpt_dir` absent: DIARIZEN_DEFAULT_CKPT_DIR under `app_root`. Only checks that the
  // checkpoint file is present; `engine_factory` empty leaves the layer unloaded at first use.
  DiarizenLayer(std::optional<std::filesystem::path> ckpt_dir, std::optional<std::filesystem::path> emb_model_path,
                std::optional<std::string> device, DiarizenEngineFactory engine_factory = {},
                const std::filesystem::path& app_root = ".");

  bool is_loaded() const;
  std::string load_error() const;
  // Speaker turns sorted by start, labels numbered by first appearance; empty on any failure.
  std::vector<DiarizedSegment> diarize_full_audio(std::span<const float> audio, int sample_rate = 16000);
  void close();

 private:
  bool ensure_engine();

  std::filesystem::path ckpt_dir_;
  std::optional<std::filesystem::path> emb_model_path_;
  std::optional<std::string> device_;
  DiarizenEngineFactory factory_;
  mutable std::mutex mutex_;
  std::shared_ptr<DiarizenEngine> engine_;
  std::string load_error_;
  bool loaded_ = false;
};

}  // namespace delvanook
