/*
 * Reports the missing downloader and diarization as an error status or message, so callers take
 * their normal failure path; applying a configuration does nothing.
 */
#include "app/placeholders.h"

#include "common/logging.h"
#include "ports/registry.h"

namespace delvanook {

void AbsentModelProvider::apply_config(const Config&) {}

Status AbsentModelProvider::ensure_models_downloaded(const std::string&, AsrBackend, LanguageMode) {
  return Status::error(ErrorKind::unavailable, "the model downloader is not part of this build");
}

std::string AbsentDiarizationLayer::load_error() const {
  return "speaker diarization is not available in this build";
}

}  // namespace delvanook
