#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the machine can run: a CUDA GPU, Apple's CoreML accelerator, the diarization models.

namespace delvanook {

// Our own Whisper engine computes on the CPU only, whatever ONNX Runtime offers.
inline constexpr bool WHISPER_ENGINE_HAS_GPU = false;

// Asks the inference runtime what it offers. Called once per detection, from the detecting
// thread; implementations need not be thread-safe.
class RuntimeProbe {
 public:
  virtual ~RuntimeProbe() = default;
  // ONNX Runtime's available execution providers ("CUDAExecutionProvider", ...).
  // Throws on failure.
  virtual std::vector<std::string> available_providers() = 0;
  // The segmentation and speaker-embedding model runners are part of this build.
  virtual bool diarization_runners_present() = 0;
};

// The real probe: ONNX Runtime's provider list. Not thread-safe (see RuntimeProbe).
class OnnxRuntimeProbe final : public RuntimeProbe {
 public:
  // `diarization_runners` tells whether the model runners are linked into this build.
  explicit OnnxRuntimeProbe(bool diarization_runners);
  std::vector<std::string> available_providers() override;
  bool diarization_runners_present() override { return diarization_runners_; }

 private:
  bool diarization_runners_;
};

// One option of a device setting: (stored value, label shown to the user).
using DeviceChoice = std::pair<std::string, std::string>;

// The capability record. Immutable once detected; a plain value type.
struct Capabilities {
  // The build variant, in lower case, is "cuda".
  bool is_cuda_build = false;
  // ONNX Runtime lists "CUDAExecutionProvider".
  bool has_cuda_runtime = false;
  // On macOS only: ONNX Runtime lists "CoreMLExecutionProvider".
  bool has_coreml_runtime = false;
  // ONNX Runtime and both diarization model runners are available.
  bool has_diarization = false;
  // The process is a development run rather than a packaged build.
  bool is_dev_run = false;
  // The Whisper engine of this build can use the GPU (WHISPER_ENGINE_HAS_GPU).
  bool whisper_has_gpu = WHISPER_ENGINE_HAS_GPU;

  // CUDA usable (runtime present and a CUDA build or a development run), else CoreML.
  bool gpu_available() const;
  // "cuda", "coreml" or "none".
  std::string gpu_kind() const;
  bool has_pyannote() const { return has_diarization; }
  bool diarization_supported() const { return has_diarization && gpu_available(); }
  // True only when the Whisper engine itself can run on the available GPU. ONNX-based
  // models (GigaAM, diarization) follow gpu_available() instead.
  bool whisper_gpu_available() const { return whisper_has_gpu && gpu_available(); }
  // Options of every device setting, as (value, label) pairs.
  std::vector<DeviceChoice> device_choices() const;

  bool operator==(const Capabilities&) const = default;
};

// What detection needs to know about the build and the system.
struct DetectOptions {
  // Build variant ("cuda", "cpu", any case).
  std::string variant;
  // A packaged build (false for a development run).
  bool packaged = false;
  // The process runs on macOS (CoreML is looked for only there).
  bool macos = false;
};

// Probes once and logs the result; probe failures give the conservative answer.
Capabilities probe_capabilities(const DetectOptions& options, RuntimeProbe& probe);

// Detects on the first call and returns the same record afterwards.
// Thread-safe: concurrent first calls probe once.
class CapabilityDetector {
 public:
  CapabilityDetector(DetectOptions options, std::unique_ptr<RuntimeProbe> probe);
  const Capabilities& detect();

 private:
  DetectOptions options_;
  std::unique_ptr<RuntimeProbe> probe_;
  std::once_flag once_;
  Capabilities capabilities_;
};

// Options for this build and system: build_variant(), is_packaged_build(), the OS.
DetectOptions default_detect_options();

// The process-wide detection with ONNX Runtime's real probe, cached for the process.
const Capabilities& detect();

}  // namespace delvanook
