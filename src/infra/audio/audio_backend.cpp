/*
 * Converts sample formats to and from their names and byte sizes, and builds the error that pairs
 * a library message with its code.
 */
#include "infra/audio/audio_backend.h"

#include <fmt/format.h>

namespace delvanook {

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::float32: return "float32";
    case SampleFormat::int16: return "int16";
    case SampleFormat::int32: return "int32";
    case SampleFormat::float64: return "float64";
  }
  return "float32";
}

SampleFormat parse_sample_format(const std::string& name) {
  // Matches against sample_format_name, so both directions share one exact, case-sensitive
  // spelling.
  for (SampleFormat f : {SampleFormat::float32, SampleFormat::int16, SampleFormat::int32, SampleFormat::float64})
    if (name == sample_format_name(f)) return f;
  throw std::invalid_argument("unknown sample format: " + name);
}

std::size_t sample_format_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::int16: return 2;
    case SampleFormat::float64: return 8;
    default: return 4;
  }
}

// The base class is initialised first, so `text` is formatted before it is moved.
AudioBackendError::AudioBackendError(std::string text, int code)
    : std::runtime_error(fmt::format("{} [PaErrorCode {}]", text, code)), text_(std::move(text)), code_(code) {}

}  // namespace delvanook
