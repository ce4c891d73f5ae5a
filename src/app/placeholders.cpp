#include "app/placeholders.h"

#include "common/logging.h"
#include "ports/registry.h"

namespace delvanook {

const char* const CONSENT_TITLE = "DelvaNook — отчёты об ошибках";
const char* const CONSENT_MESSAGE =
    "DelvaNook может отправлять анонимные отчёты об ошибках, чтобы помочь исправить проблемы.\n\n"
    "Что отправляется: тип ошибки, номер строки в коде, версия приложения, анонимный идентификатор "
    "установки.\n\n"
    "Что НЕ отправляется: аудио, текст распознавания, содержимое буфера обмена, ваше имя пользователя.\n\n"
    "Включить отправку отчётов?";

void AbsentCrashReporter::init(const InitOptions& options) {
  get_logger("crash_reporter")
      ->warn("crash reporter is not part of this build; no reports are collected or sent (version {}, {})",
             options.version, options.variant);
}

std::optional<bool> AbsentCrashReporter::ask_consent() {
  std::shared_ptr<NativeDialog> dialog;
  try {
    dialog = get_native_dialog();
  } catch (const PortNotBoundError&) {
    get_logger("app")->info("consent_dialog: NativeDialog port not registered, defaulting to disabled");
    return false;
  }
  return dialog->ask_yes_no(CONSENT_TITLE, CONSENT_MESSAGE);
}

void AbsentCrashReporter::set_enabled(bool enabled) {
  get_logger("crash_reporter")->debug("crash reporter absent; upload consent {} noted only", enabled);
}

void AbsentCrashReporter::set_tag(const std::string& key, const std::string& value) {}

void AbsentCrashReporter::capture_message(const std::string& text, const std::string& level,
                                          const std::map<std::string, std::string>& tags) {
  get_logger("crash_reporter")->debug("crash reporter absent; {} event not captured", level);
}

void AbsentUpdater::init() { get_logger("app")->info("updater is not part of this build; no update checks"); }

void AbsentModelProvider::apply_config(const Config&) {}

Status AbsentModelProvider::ensure_models_downloaded(const std::string&, AsrBackend, LanguageMode) {
  return Status::error(ErrorKind::unavailable, "the model downloader is not part of this build");
}

std::string AbsentDiarizationLayer::load_error() const {
  return "speaker diarization is not available in this build";
}

void file_transcription_unavailable(const std::filesystem::path& path) {
  get_logger("app")->warn("file transcription is not part of this build; {} was not transcribed", path.string());
}

}  // namespace delvanook
