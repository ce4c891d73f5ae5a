/*
 * Exercises how GPU, device-choice and diarization answers are derived from a build variant, two
 * flags and a list of onnxruntime providers. Most cases put a fake probe in place of the runtime
 * and call probe_capabilities directly, so every call yields a fresh record. The detector cases
 * hand the probe over to a CapabilityDetector, which asks it once and keeps the record, even when
 * several threads arrive together. The last case uses the real onnxruntime probe and the free
 * function detect().
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/build_info/capabilities.h"
#include "common/logging.h"
#include "engine/onnx/onnx_session.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Presents a chosen provider list (or a failure) and counts how often it is asked.
class FakeProbe final : public RuntimeProbe {
 public:
  // The defaults describe a working runtime with runners, so a test spells out only what it
  // varies.
  FakeProbe(std::vector<std::string> providers, bool runners = true, bool fail = false)
      : providers_(std::move(providers)), runners_(runners), fail_(fail) {}
  std::vector<std::string> available_providers() override {
    // Counted before the possible throw, so a failed probe counts as a call too.
    ++calls;
    if (fail_) throw std::runtime_error("no runtime");
    return providers_;
  }
  bool diarization_runners_present() override { return runners_; }

  // Atomic because the concurrency test may reach the probe from several threads; public so that
  // tests can read it through a raw pointer.
  std::atomic<int> calls{0};

 private:
  std::vector<std::string> providers_;
  bool runners_;
  bool fail_;
};

const std::vector<std::string> CPU_ONLY = {"CPUExecutionProvider"};
const std::vector<std::string> WITH_CUDA = {"CUDAExecutionProvider", "CPUExecutionProvider"};
const std::vector<std::string> WITH_COREML = {"CoreMLExecutionProvider", "CPUExecutionProvider"};

const std::vector<DeviceChoice> CUDA_CHOICES = {{"cuda", "CUDA (GPU, рекомендуется)"}, {"cpu", "CPU"}};
// Only the label tells CoreML from CUDA: the value stored for the GPU choice is "cuda" in both
// lists.
const std::vector<DeviceChoice> COREML_CHOICES = {{"cuda", "CoreML (Mac GPU / ANE, рекомендуется)"},
                                                  {"cpu", "CPU"}};
// The two CPU-only labels differ in the reason they give: this one for a build without CUDA, the
// next for a CUDA build that found no GPU.
const std::vector<DeviceChoice> NO_CUDA_BUILD = {{"cpu", "CPU (GPU недоступна: сборка без CUDA)"}};
const std::vector<DeviceChoice> NO_GPU_FOUND = {{"cpu", "CPU (GPU недоступна: GPU не обнаружен)"}};

struct CapabilityCase {
  const char* name;
  // In order: the build variant, matched without regard to case ("CUDA" counts as a CUDA build),
  // then true for a packaged build, then true on macOS.
  DetectOptions options;
  std::vector<std::string> providers;
  bool probe_fails;
  bool is_cuda_build;
  bool gpu_available;
  const char* gpu_kind;
  std::vector<DeviceChoice> choices;
};

// The same provider list can give different answers. With WITH_CUDA, {"cpu", true, false} offers
// only the CPU, while {"cpu", false, false} offers CUDA, although is_cuda_build stays false in
// both.
TEST(CapabilitiesTest, DerivesGpuAndDeviceChoices) {
  const CapabilityCase cases[] = {
      {"upper_case_cuda_variant", {"CUDA", true, false}, WITH_CUDA, false, true, true, "cuda", CUDA_CHOICES},
      {"packaged_cpu_build_ignores_listed_cuda", {"cpu", true, false}, WITH_CUDA, false, false, false,
       "none", NO_CUDA_BUILD},
      {"development_run_uses_listed_cuda", {"cpu", false, false}, WITH_CUDA, false, false, true, "cuda",
       CUDA_CHOICES},
      {"cuda_build_without_cuda_runtime", {"cuda", true, false}, CPU_ONLY, false, true, false, "none",
       NO_GPU_FOUND},
      {"coreml_on_macos", {"cpu", true, true}, WITH_COREML, false, false, true, "coreml", COREML_CHOICES},
      {"coreml_ignored_elsewhere", {"cpu", true, false}, WITH_COREML, false, false, false, "none",
       NO_CUDA_BUILD},
      {"probe_failure_is_conservative", {"cuda", false, true}, WITH_CUDA, true, true, false, "none",
       NO_GPU_FOUND},
  };
  for (const auto& c : cases) {
    FakeProbe probe(c.providers, true, c.probe_fails);
    const Capabilities caps = probe_capabilities(c.options, probe);
    EXPECT_EQ(caps.is_cuda_build, c.is_cuda_build) << c.name;
    EXPECT_EQ(caps.gpu_available(), c.gpu_available) << c.name;
    EXPECT_EQ(caps.gpu_kind(), c.gpu_kind) << c.name;
    EXPECT_EQ(caps.device_choices(), c.choices) << c.name;
  }
}

TEST(CapabilitiesTest, WhisperNeverClaimsTheGpu) {
  FakeProbe probe(WITH_CUDA);
  const Capabilities caps = probe_capabilities({"cuda", true, false}, probe);
  // Makes sure a GPU was found; otherwise the next check would pass for the wrong reason.
  ASSERT_TRUE(caps.gpu_available());
  EXPECT_FALSE(caps.whisper_gpu_available());
}

// Diarization is present when the runners exist and the probe returned at least one provider;
// being supported also takes a GPU. So runners with CPU_ONLY give has_diarization true and
// supported false, and runners with an empty list give false for both.
TEST(CapabilitiesTest, DiarizationNeedsRuntimeAndRunners) {
  struct Case {
    bool runners;
    bool fail;
    std::vector<std::string> providers;
    bool has_diarization;
    bool supported;
  };
  const Case cases[] = {
      {true, false, WITH_CUDA, true, true},
      {true, false, CPU_ONLY, true, false},
      {false, false, WITH_CUDA, false, false},
      {true, true, WITH_CUDA, false, false},
      {true, false, {}, false, false},
  };
  for (const auto& c : cases) {
    FakeProbe probe(c.providers, c.runners, c.fail);
    const Capabilities caps = probe_capabilities({"cuda", true, false}, probe);
    EXPECT_EQ(caps.has_diarization, c.has_diarization);
    EXPECT_EQ(caps.has_pyannote(), c.has_diarization);
    EXPECT_EQ(caps.diarization_supported(), c.supported);
  }
}

TEST(CapabilitiesTest, DetectionIsLogged) {
  test::TempDir logs;
  LoggingOptions options;
  options.log_dir = logs.path();
  options.console = false;
  const auto file = setup_logging(options);
  FakeProbe failing({}, true, true);
  probe_capabilities({"cpu", true, false}, failing);
  FakeProbe cuda(WITH_CUDA);
  probe_capabilities({"CUDA", true, false}, cuda);
  // Logging is closed before the file is read, so that both probes' lines are in it.
  shutdown_logging();
  const std::string log = test::read_text(file);
  EXPECT_NE(log.find("onnxruntime providers probe failed: no runtime"), std::string::npos) << log;
  // This line can only come from the second probe, since the failing one finds no CUDA runtime.
  EXPECT_NE(log.find("capabilities: is_cuda_build=True has_cuda_runtime=True has_coreml_runtime=False "
                     "has_diarization=True gpu_available=True gpu_kind=cuda"),
            std::string::npos)
      << log;
}

TEST(CapabilityDetectorTest, SecondCallReturnsCachedRecordWithoutProbing) {
  auto probe = std::make_unique<FakeProbe>(WITH_CUDA);
  // Taken before the move, because the detector owns the probe afterwards. The pointer may be used
  // only while the detector lives.
  FakeProbe* raw = probe.get();
  CapabilityDetector detector({"cuda", true, false}, std::move(probe));
  const Capabilities& first = detector.detect();
  const Capabilities& second = detector.detect();
  EXPECT_EQ(raw->calls.load(), 1);
  // Compares addresses, not contents: both calls must refer to the one stored record.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.gpu_kind(), "cuda");
}

TEST(CapabilityDetectorTest, ConcurrentFirstCallsProbeOnce) {
  auto probe = std::make_unique<FakeProbe>(WITH_CUDA);
  FakeProbe* raw = probe.get();
  CapabilityDetector detector({"cuda", true, false}, std::move(probe));
  std::vector<std::thread> threads;
  std::atomic<int> cuda{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (detector.detect().has_cuda_runtime) ++cuda;
    });
  }
  // All threads must be joined before the counters are read and before the locals they capture go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(raw->calls.load(), 1);
  // All four threads must see the finished record. A thread that got past the first call too early
  // would read an unfilled one and leave the count below 4.
  EXPECT_EQ(cuda.load(), 4);
}

TEST(CapabilityDetectorTest, RealProbeReadsOnnxRuntimeProviders) {
  OnnxRuntimeProbe probe(false);
  const auto providers = probe.available_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  EXPECT_FALSE(probe.diarization_runners_present());

  const Capabilities& caps = detect();
  EXPECT_EQ(&caps, &detect());
  // The expected value comes from what this machine's runtime lists, so the test holds with and
  // without CUDA installed.
  const bool lists_cuda =
      std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end();
  EXPECT_EQ(caps.has_cuda_runtime, lists_cuda);
  EXPECT_FALSE(caps.whisper_gpu_available());
}

}  // namespace
}  // namespace delvanook
