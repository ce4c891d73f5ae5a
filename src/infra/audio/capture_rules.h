#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "infra/audio/audio_backend.h"

namespace delvanook {

// A (device, channels, rate) combination a probe accepted.
struct CaptureSettings {
  // Device index.
  int device = 0;
  // Channel count.
  int channels = 1;
  // Sample rate, Hz.
  int samplerate = 16000;

  bool operator==(const CaptureSettings&) const = default;
};

// Gain applied to every converted capture buffer, then a symmetric clip.
struct CaptureGain {
  // Linear factor; 1 leaves the samples alone.
  float factor = 1.0f;
  // Samples are clamped to +-clip after the gain; 0 means no clamp.
  float clip = 0.0f;

  bool is_identity() const { return factor == 1.0f && clip == 0.0f; }
  bool operator==(const CaptureGain&) const = default;
};

class InputStream;

// What the rules use to open a stream: each try runs the device layer's
// candidate list (requested, 1, 2 and the device's own channel count; requested,
// default, 48 and 44.1 kHz; requested format, then int16) and records failures.
// Thread-safety: used by one thread during one open.
class StreamAttempts {
 public:
  virtual ~StreamAttempts() = default;
  virtual AudioBackend& backend() = 0;
  // Tries every candidate on `device`; the opened stream, or nullptr when all failed.
  // `wasapi_settings` attaches WASAPI's automatic format conversion.
  virtual const InputStream* try_device(int device, bool wasapi_settings) = 0;
  // The last library error as text ("None" when there was none).
  virtual std::string last_error_text() const = 0;
  // "d{device}/ch{channels}/sr{rate}/{format}={error}" per failed attempt, in order.
  virtual const std::vector<std::string>& notes() const = 0;
  // Throws the last library error, or std::runtime_error(message) when none was recorded.
  [[noreturn]] virtual void fail(const std::string& message) = 0;
};

// One platform's capture rules: how a configured device is resolved, in which
// order devices are tried when it does not open, and what the converted audio
// gets. Implementations are stateless and thread-safe; every backend call they
// make happens under the device layer's lock.
class CaptureRules {
 public:
  virtual ~CaptureRules() = default;
  // Picks a combination the hardware accepts by probing (never opening). Never
  // returns an absent device; never throws.
  virtual CaptureSettings resolve(AudioBackend& backend, std::optional<int> device, int target_sr) const = 0;
  // The host API whose inputs count as microphones (for listing and fallbacks),
  // or absent when every input counts.
  virtual std::optional<int> preferred_host_api(AudioBackend& backend) const = 0;
  // Whether the first pass attaches WASAPI's automatic conversion (when the caller allows it).
  virtual bool first_pass_wasapi_settings() const = 0;
  // Runs the passes after `first` (the requested device, or -1 without one)
  // failed. Returns once attempts.try_device opened a stream; otherwise ends
  // with attempts.fail(...). `requested` is the caller's device, for log lines.
  virtual void open_fallbacks(StreamAttempts& attempts, std::optional<int> requested, int first,
                              bool wasapi_settings) const = 0;
  // What every converted capture buffer gets.
  virtual CaptureGain capture_gain() const = 0;
};

// Building blocks shared by the rule sets.
namespace capture_rules {

inline constexpr int FALLBACK_RATE_48K = 48000;
inline constexpr int FALLBACK_RATE_44K = 44100;

// "None" or the index.
std::string device_text(std::optional<int> device);
// Every device of the library, in index order (may throw AudioBackendError).
std::vector<BackendDeviceInfo> list_devices(AudioBackend& backend);
// Index of the first host API whose name contains `name_part`.
std::optional<int> find_host_api(AudioBackend& backend, const std::string& name_part);
// An input device of `host_api` (any input when absent).
bool is_preferred_input(const BackendDeviceInfo& device, std::optional<int> host_api);
// First of rates [target, device default, 48000, 44100] x channels [1, 2] that probes in float32.
std::optional<CaptureSettings> probe_candidates(AudioBackend& backend, int device, int target_sr);
// Case-insensitive substring match against lower-case `words`.
bool name_contains_any(const std::string& name, std::span<const std::string_view> words);

}  // namespace capture_rules

// The rules of every system without a platform pack of its own (Linux): any
// input counts, the library's default input comes first, then the other
// inputs, then every input of any host API except software mappers. The log
// lines keep the wording of the Windows rules, which these equal minus the
// WASAPI preference.
class GenericCaptureRules : public CaptureRules {
 public:
  GenericCaptureRules() = default;

  CaptureSettings resolve(AudioBackend& backend, std::optional<int> device, int target_sr) const override;
  std::optional<int> preferred_host_api(AudioBackend& backend) const override;
  bool first_pass_wasapi_settings() const override { return prefer_wasapi_; }
  void open_fallbacks(StreamAttempts& attempts, std::optional<int> requested, int first,
                      bool wasapi_settings) const override;
  CaptureGain capture_gain() const override { return {}; }

 protected:
  // With `prefer_wasapi`, the WASAPI host API's inputs come first and the first
  // passes attach WASAPI's format conversion (the Windows rules).
  explicit GenericCaptureRules(bool prefer_wasapi) : prefer_wasapi_(prefer_wasapi) {}

 private:
  int expand_device(AudioBackend& backend, std::optional<int> device) const;

  bool prefer_wasapi_ = false;
};

}  // namespace delvanook
