// Process entry: binds the platform pack, sets up logging and exits. The
// application controller attaches here once it exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/logging.h"
#include "platform/platform_factory.h"
#include "platform/reference/reference_pack.h"

namespace {

// The user's language from the POSIX locale variables ("ru_RU.UTF-8" -> "ru-RU").
std::string posix_locale_tag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX") return "";
    for (auto& c : tag)
      if (c == '_') c = '-';
    return tag;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("DelvaNook %s\n", DELVANOOK_VERSION);
      return 0;
    }
  }
  try {
    delvanook::setup_logging();
    auto log = delvanook::get_logger("main");
    delvanook::InitOptions options;
    options.persistent_paths = true;
    const std::string kind = delvanook::init_platform(std::nullopt, options);
    if (kind == delvanook::PLATFORM_FAKE) {
      // The in-memory pack serves a real user here: take the language from the
      // environment, and let an unanswerable question count as not answered
      // (crash-report consent must never be assumed).
      delvanook::reference::LOCALE()->set(posix_locale_tag());
      delvanook::reference::DIALOG()->set_default_answer(std::nullopt);
    }
    log->info("DelvaNook {} started on platform '{}'", DELVANOOK_VERSION, kind);
    log->info("DelvaNook stopped");
    delvanook::shutdown_logging();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DelvaNook failed to start: %s\n", e.what());
    return 1;
  }
}
