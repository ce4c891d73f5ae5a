/*
 * Turns the inference runtime's provider list and the build identity into one capability record.
 * The process-wide detect() builds a detector with the real probe; the detector runs
 * probe_capabilities() once and keeps the result. GPU availability, kind and menu choices are not
 * stored but derived from the record's flags on each call, so they cannot drift apart.
 */
#include "app/build_info/capabilities.h"

#include <algorithm>
#include <exception>

#include "app/build_info/build_info.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "engine/onnx/onnx_session.h"

#ifndef DELVANOOK_HAS_DIARIZATION_RUNNERS
#define DELVANOOK_HAS_DIARIZATION_RUNNERS 0
#endif

namespace delvanook {

namespace {

constexpr const char* CUDA_PROVIDER = "CUDAExecutionProvider";
constexpr const char* COREML_PROVIDER = "CoreMLExecutionProvider";

// A listed CUDA provider alone is not enough: a packaged "cpu" build that has it still gets false,
// while a development run of the same variant gets true.
bool cuda_usable(const Capabilities& c) {
  return c.has_cuda_runtime && (c.is_cuda_build || c.is_dev_run);
}

bool contains(const std::vector<std::string>& list, const char* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

OnnxRuntimeProbe::OnnxRuntimeProbe(bool diarization_runners)
    : diarization_runners_(diarization_runners) {}

std::vector<std::string> OnnxRuntimeProbe::available_providers() {
  return onnx::available_providers();
}

bool Capabilities::gpu_available() const { return cuda_usable(*this) || has_coreml_runtime; }

// CUDA is tested first, so it wins when both accelerators are usable.
std::string Capabilities::gpu_kind() const {
  if (cuda_usable(*this)) return "cuda";
  if (has_coreml_runtime) return "coreml";
  return "none";
}

// The stored value for CoreML is also "cuda", so code reading the setting must not take it as
// proof of CUDA; gpu_kind() tells the two apart. The GPU entry comes first. Without a usable GPU
// only "cpu" is offered, with the reason in its label.
std::vector<DeviceChoice> Capabilities::device_choices() const {
  const std::string kind = gpu_kind();
  if (kind == "cuda") return {{"cuda", "CUDA (GPU, рекомендуется)"}, {"cpu", "CPU"}};
  if (kind == "coreml") return {{"cuda", "CoreML (Mac GPU / ANE, рекомендуется)"}, {"cpu", "CPU"}};
  const std::string why = is_cuda_build ? "GPU не обнаружен" : "сборка без CUDA";
  return {{"cpu", "CPU (GPU недоступна: " + why + ")"}};
}

Capabilities probe_capabilities(const DetectOptions& options, RuntimeProbe& probe) {
  auto log = get_logger("capabilities");
  Capabilities c;
  c.is_cuda_build = text::to_lower(options.variant) == "cuda";
  c.is_dev_run = !options.packaged;
  bool runtime_ok = false;
  try {
    const auto providers = probe.available_providers();
    runtime_ok = !providers.empty();
    c.has_cuda_runtime = contains(providers, CUDA_PROVIDER);
    c.has_coreml_runtime = options.macos && contains(providers, COREML_PROVIDER);
  } catch (const std::exception& e) {
    log->warn("onnxruntime providers probe failed: {}", e.what());
  } catch (...) {
    log->warn("onnxruntime providers probe failed: unknown error");
  }
  try {
    // After a failed or empty provider probe `runtime_ok` is still false, and && then skips the
    // runner query.
    c.has_diarization = runtime_ok && probe.diarization_runners_present();
  } catch (...) {
    c.has_diarization = false;
  }
  log->info(
      "capabilities: is_cuda_build={} has_cuda_runtime={} has_coreml_runtime={} "
      "has_diarization={} gpu_available={} gpu_kind={}",
      py_bool(c.is_cuda_build), py_bool(c.has_cuda_runtime), py_bool(c.has_coreml_runtime),
      py_bool(c.has_diarization), py_bool(c.gpu_available()), c.gpu_kind());
  return c;
}

CapabilityDetector::CapabilityDetector(DetectOptions options, std::unique_ptr<RuntimeProbe> probe)
    : options_(std::move(options)), probe_(std::move(probe)) {}

const Capabilities& CapabilityDetector::detect() {
  // An exception that escapes the lambda leaves the flag unset, so the next call probes again. A
  // failed provider query does not escape: it is caught inside, and its reduced result is kept for
  // good.
  std::call_once(once_, [this] { capabilities_ = probe_capabilities(options_, *probe_); });
  return capabilities_;
}

DetectOptions default_detect_options() {
  return DetectOptions{.variant = build_variant(),
                       .packaged = is_packaged_build(),
#if defined(__APPLE__)
                       .macos = true
#else
                       .macos = false
#endif
  };
}

const Capabilities& detect() {
  static CapabilityDetector detector(
      default_detect_options(),
      std::make_unique<OnnxRuntimeProbe>(DELVANOOK_HAS_DIARIZATION_RUNNERS != 0));
  return detector.detect();
}

}  // namespace delvanook
