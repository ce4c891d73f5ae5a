#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

// The recognition settings as typed values. The configuration file and the tray keep their
// strings; everything past the point where a setting is read works with these enums. Each
// type has exactly one parser (trimmed, case-insensitive; absent for an unknown text) and one
// printer (the configuration file's spelling).

namespace delvanook {

// Which languages dictation expects.
enum class LanguageMode {
  auto_detect,  // "auto": the recogniser detects the language
  ru,           // "ru"
  en,           // "en"
  ru_en,        // "ru+en": Russian and English mixed in one take
  translate,    // "ru-en": Russian speech translated to English text
};

// Inference device of a model.
enum class Device {
  cuda,         // "cuda"
  cpu,          // "cpu"
  auto_select,  // "auto": the engine's choice
};

// Numeric precision of the Whisper engine's weights and arithmetic.
enum class ComputeType {
  float16,         // "float16"
  int8,            // "int8"
  int8_float16,    // "int8_float16"
  int8_float32,    // "int8_float32"
  int8_bfloat16,   // "int8_bfloat16"
  bfloat16,        // "bfloat16"
  float32,         // "float32"
  default_stored,  // "default": as stored in the model file
};

// Speed against accuracy of one decode.
enum class QualityMode {
  fast,      // "fast": greedy, GPU
  cpu_fast,  // "cpu_fast": greedy, CPU, a second pass for unsure results
  balanced,  // "balanced"
  accurate,  // "accurate": wider beam
};

// What the Whisper decoder produces.
enum class Task {
  transcribe,  // "transcribe": text in the spoken language
  translate,   // "translate": English text
};

// Which recogniser the application builds.
enum class AsrBackend {
  whisper,      // "whisper"
  gigaam,       // "gigaam"
  hybrid,       // "hybrid": GigaAM for Russian, Whisper for English
  cascade,      // "cascade": as hybrid, kept for older files
  auto_select,  // "auto": decided by resolve_backend()
};

std::optional<LanguageMode> parse_language_mode(std::string_view text);
std::optional<Device> parse_device(std::string_view text);
// Also accepts "auto" as default_stored.
std::optional<ComputeType> parse_compute_type(std::string_view text);
std::optional<QualityMode> parse_quality_mode(std::string_view text);
std::optional<Task> parse_task(std::string_view text);
std::optional<AsrBackend> parse_asr_backend(std::string_view text);

std::string_view to_string(LanguageMode value);
std::string_view to_string(Device value);
std::string_view to_string(ComputeType value);
std::string_view to_string(QualityMode value);
std::string_view to_string(Task value);
std::string_view to_string(AsrBackend value);

// The language mode of a settings text; unknown or empty text counts as auto_detect.
LanguageMode language_mode_or_auto(std::string_view text);

// Languages whose text a mode accepts ({"ru"}, {"en"} or {"ru", "en"}); empty = any language.
std::set<std::string> allowed_languages(LanguageMode mode);

// True for the modes whose speech includes English ("en", "ru+en", "ru-en"): only Whisper
// serves them.
bool needs_english(LanguageMode mode);

// What "auto" means for the recognition backend: Whisper when a GPU is usable or the mode
// needs English, GigaAM otherwise. Any other configured backend is returned as it is.
AsrBackend resolve_backend(AsrBackend configured, LanguageMode mode, bool gpu_available);

// True when the backend builds a Whisper recogniser (whisper, hybrid, cascade).
bool uses_whisper(AsrBackend backend);
// True when the backend builds a GigaAM recogniser (gigaam, hybrid, cascade).
bool uses_gigaam(AsrBackend backend);

}  // namespace delvanook
