/*
 * Maps the recognition settings between enum values and their text spellings, and derives
 * languages and engines from them. Each enum has one table that serves both parse and print, so
 * the two directions cannot drift apart. The functions at the end work on the parsed values:
 * resolve_backend turns an automatic choice into a concrete engine, which uses_whisper and
 * uses_gigaam can then classify.
 */
#include "core/values/recognition_values.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace delvanook {

namespace {

// N has to equal the number of rows: too many fail to compile, too few leave value-initialised
// entries with an empty name.
template <typename E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

// "ru+en" and "ru-en" differ by one character but select different modes, and "translate" is not a
// spelling here.
constexpr Names<LanguageMode, 5> LANGUAGE_MODE_NAMES = {{
    {LanguageMode::auto_detect, "auto"},
    {LanguageMode::ru, "ru"},
    {LanguageMode::en, "en"},
    {LanguageMode::ru_en, "ru+en"},
    {LanguageMode::translate, "ru-en"},
}};
constexpr Names<Device, 3> DEVICE_NAMES = {{
    {Device::cuda, "cuda"},
    {Device::cpu, "cpu"},
    {Device::auto_select, "auto"},
}};
constexpr Names<ComputeType, 8> COMPUTE_TYPE_NAMES = {{
    {ComputeType::float16, "float16"},
    {ComputeType::int8, "int8"},
    {ComputeType::int8_float16, "int8_float16"},
    {ComputeType::int8_float32, "int8_float32"},
    {ComputeType::int8_bfloat16, "int8_bfloat16"},
    {ComputeType::bfloat16, "bfloat16"},
    {ComputeType::float32, "float32"},
    {ComputeType::default_stored, "default"},
}};
constexpr Names<QualityMode, 4> QUALITY_MODE_NAMES = {{
    {QualityMode::fast, "fast"},
    {QualityMode::cpu_fast, "cpu_fast"},
    {QualityMode::balanced, "balanced"},
    {QualityMode::accurate, "accurate"},
}};
constexpr Names<Task, 2> TASK_NAMES = {{
    {Task::transcribe, "transcribe"},
    {Task::translate, "translate"},
}};
constexpr Names<AsrBackend, 5> ASR_BACKEND_NAMES = {{
    {AsrBackend::whisper, "whisper"},
    {AsrBackend::gigaam, "gigaam"},
    {AsrBackend::hybrid, "hybrid"},
    {AsrBackend::cascade, "cascade"},
    {AsrBackend::auto_select, "auto"},
}};

// Surrounding ASCII whitespace and letter case are ignored, so " CUDA " gives Device::cuda.
// Unknown text gives nullopt, leaving the fallback to the caller.
template <typename E, std::size_t N>
std::optional<E> parse(const Names<E, N>& names, std::string_view spelling) {
  spelling = text::trim_ascii(spelling);
  for (const auto& [value, name] : names)
    if (text::equals_ignoring_ascii_case(spelling, name)) return value;
  return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view print(const Names<E, N>& names, E value) {
  for (const auto& [v, name] : names)
    if (v == value) return name;
  // Reached only for a value without a row, such as one cast from an integer. The first row is
  // thus also the fallback, and reordering a table changes it.
  return names.front().second;
}

}  // namespace

std::optional<LanguageMode> parse_language_mode(std::string_view text) { return parse(LANGUAGE_MODE_NAMES, text); }
std::optional<Device> parse_device(std::string_view text) { return parse(DEVICE_NAMES, text); }
std::optional<ComputeType> parse_compute_type(std::string_view spelling) {
  // "auto" has no row in the compute type table, so it is handled before the lookup. It does not
  // round-trip: to_string prints the result as "default".
  if (text::equals_ignoring_ascii_case(text::trim_ascii(spelling), "auto")) return ComputeType::default_stored;
  return parse(COMPUTE_TYPE_NAMES, spelling);
}
std::optional<QualityMode> parse_quality_mode(std::string_view text) { return parse(QUALITY_MODE_NAMES, text); }
std::optional<Task> parse_task(std::string_view text) { return parse(TASK_NAMES, text); }
std::optional<AsrBackend> parse_asr_backend(std::string_view text) { return parse(ASR_BACKEND_NAMES, text); }

std::string_view to_string(LanguageMode value) { return print(LANGUAGE_MODE_NAMES, value); }
std::string_view to_string(Device value) { return print(DEVICE_NAMES, value); }
std::string_view to_string(ComputeType value) { return print(COMPUTE_TYPE_NAMES, value); }
std::string_view to_string(QualityMode value) { return print(QUALITY_MODE_NAMES, value); }
std::string_view to_string(Task value) { return print(TASK_NAMES, value); }
std::string_view to_string(AsrBackend value) { return print(ASR_BACKEND_NAMES, value); }

// Unrecognised text is not reported: "de" ends up as auto_detect, just like "auto".
LanguageMode language_mode_or_auto(std::string_view text) {
  return parse_language_mode(text).value_or(LanguageMode::auto_detect);
}

// auto_detect names no language and yields an empty set; ru_en and translate yield the same pair,
// so the set alone cannot tell them apart.
std::set<std::string> allowed_languages(LanguageMode mode) {
  switch (mode) {
    case LanguageMode::ru: return {"ru"};
    case LanguageMode::en: return {"en"};
    case LanguageMode::ru_en:
    case LanguageMode::translate: return {"ru", "en"};
    case LanguageMode::auto_detect: break;
  }
  return {};
}

// auto_detect answers false, which affects the engine choice in resolve_backend.
bool needs_english(LanguageMode mode) {
  return mode == LanguageMode::en || mode == LanguageMode::ru_en || mode == LanguageMode::translate;
}

// An explicit choice wins even if the mode needs English or there is no GPU. For auto_select
// without a GPU, en gives whisper while ru and auto_detect give gigaam; with a GPU every mode
// gives whisper. The automatic path does not pick hybrid or cascade.
AsrBackend resolve_backend(AsrBackend configured, LanguageMode mode, bool gpu_available) {
  if (configured != AsrBackend::auto_select) return configured;
  return gpu_available || needs_english(mode) ? AsrBackend::whisper : AsrBackend::gigaam;
}

// True together with uses_gigaam for hybrid and cascade, so the two are not opposites. Both are
// false for auto_select, so resolve the backend first.
bool uses_whisper(AsrBackend backend) {
  return backend == AsrBackend::whisper || backend == AsrBackend::hybrid || backend == AsrBackend::cascade;
}

bool uses_gigaam(AsrBackend backend) {
  return backend == AsrBackend::gigaam || backend == AsrBackend::hybrid || backend == AsrBackend::cascade;
}

}  // namespace delvanook
