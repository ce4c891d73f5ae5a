// Process entry: bootstrap, platform pack, the Qt application and the controller.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/bootstrap.h"
#include "app/build_info/build_info.h"
#include "app/command_line.h"
#include "app/crash/crash_reporter.h"
#include "app/crash/pre_init_capture.h"
#include "app/composition_root.h"
#include "app/onboarding/mac_onboarding.h"
#if defined(__APPLE__)
#include "platform/mac/mac_system_adapters.h"
#include "platform/mac/mac_update_applier.h"
#endif
#if defined(_WIN32)
#include "platform/win/win_cuda_preload.h"
#include "platform/win/win_system_adapters.h"
#include "platform/win/win_system_api.h"
#endif
#include "app/delvanook_app.h"
#include "app/demo_dictation.h"
#include "app/models/downloader_model_provider.h"
#include "app/settings/process_restart.h"
#include "app/settings_subprocess.h"
#include "app/file_sources.h"
#include "app/files/transcribe_command.h"
#include "app/stage_n_diarization.h"
#include "common/library_privacy.h"
#include "common/logging.h"
#include "core/config/config.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "infra/models/fetch_models.h"
#include "infra/models/model_downloader.h"
#include "platform/platform_factory.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "ui/gui_runtime.h"
#include "ui/model_download_window.h"

namespace {

// "--transcribe" diarizes like the tray's file commands: the configured diarization layer, the
// voice-print store at its usual place and sessions in the application data directory.
delvanook::TranscribeDiarization transcribe_diarization() {
  delvanook::TranscribeDiarization d;
  d.load = [](const delvanook::Config& c) -> delvanook::Result<delvanook::FileDiarization> {
    auto downloader = std::make_shared<delvanook::ModelDownloader>(delvanook::downloader_settings_from_environment());
    downloader->apply_config(c);
    const auto layer = delvanook::make_stage_n_diarization(
        {c.max_speakers, c.diarization_device, c.diarization_latency_sec, c.diarization_step_sec}, downloader);
    if (!layer || !layer->is_loaded())
      return delvanook::Status::error(delvanook::ErrorKind::unavailable, layer ? layer->load_error() : "no layer");
    return delvanook::FileDiarization{layer->diarize_full_audio_function(), layer->embedding_function()};
  };
  d.store = []() -> std::shared_ptr<delvanook::VoicePrintStore> {
    try {
      return std::make_shared<delvanook::VoicePrintStore>();
    } catch (const std::exception& e) {
      delvanook::get_logger("app")->error("voiceprint store init failed: {}", e.what());
      return nullptr;
    }
  };
  try {
    d.app_data_dir = delvanook::get_paths()->app_data_dir();
  } catch (const delvanook::PortNotBoundError&) {
    d.app_data_dir = delvanook::get_config_dir();
  }
  return d;
}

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

// A display for the download window: an X11 or Wayland session (never on macOS, which
// fetches without a window).
bool display_available() {
#if defined(_WIN32)
  return true;
#elif defined(__APPLE__)
  return false;
#else
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(var);
    if (value && *value) return true;
  }
  return false;
#endif
}


#if defined(__APPLE__)
int run_mac_swap_helper_mode(const std::vector<std::string>& args) {
  auto api = delvanook::make_system_mac_api();
  delvanook::MacAppPaths paths(api);
  const auto request = delvanook::parse_mac_swap_arguments({args.begin() + 1, args.end()}, paths.installed_version_file());
  if (!request) return 2;
  std::FILE* log = std::fopen((paths.logs_dir() / "mac-updater.log").c_str(), "a");
  const int code = delvanook::run_mac_swap_helper(*request, *api, [log](const std::string& line) {
    if (log) std::fprintf(log, "%s\n", line.c_str());
  });
  if (log) std::fclose(log);
  return code;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  delvanook::opt_out_of_library_telemetry();
  const std::vector<std::string> args(argv + 1, argv + argc);
#if defined(__APPLE__)
  // Started by an update, after this program's previous process ends: swaps the bundle only.
  if (!args.empty() && args[0] == delvanook::MAC_SWAP_HELPER_OPTION) return run_mac_swap_helper_mode(args);
#endif
  // Taken before the toolkit removes its own options from argv.
  const auto restart_command = delvanook::current_process_command(argc, argv);
  const delvanook::CommandLine line = delvanook::parse_command_line(args);
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "delvanook";
  if (line.help) {
    std::fputs(delvanook::usage_text(program).c_str(), stdout);
    return 0;
  }
  if (!line.error.empty()) {
    std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), line.error.c_str(), delvanook::usage_text(program).c_str());
    return 2;
  }
  if (const std::string problem = delvanook::check_demo_report_path(line); line.demo && !problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), problem.c_str());
    return 2;
  }
  if (line.version) {
    std::printf("DelvaNook %s\n", delvanook::app_version().c_str());
    return 0;
  }
  try {
    delvanook::apply_ca_bundle(delvanook::shipped_ca_bundle());
    delvanook::guard_display_scaling();
#if defined(_WIN32)
    // The NVIDIA libraries shipped beside the program must be in the process before an inference
    // engine looks for them; nothing here is worth stopping for.
    try {
      delvanook::preload_cuda_dlls();
    } catch (...) {
    }
#endif
    delvanook::install_pre_init_hook(argc, argv);
    delvanook::LoggingOptions logging;
    // A script's standard output carries only the transcript's path.
    if (line.transcribe) logging.console = false;
#if defined(_WIN32)
    // A windowed build started from a terminal logs to that terminal. The ports are not bound
    // yet, so the adapter is used directly.
    delvanook::WinConsoleAttacher(delvanook::make_system_win_api()).attach_parent_console();
#endif
    delvanook::setup_logging(logging);
    auto log = delvanook::get_logger("main");

    if (line.settings_subprocess) {
      int status = 1;
      try {
        delvanook::InitOptions settings_options;
        settings_options.persistent_paths = true;
        // The tray process asked for the permissions already; this one only edits settings.
        settings_options.startup_steps = false;
        const std::string settings_kind = delvanook::init_platform(std::nullopt, settings_options);
        delvanook::GuiRuntime gui(argc, argv);
        status = delvanook::run_settings_subprocess(delvanook::compose_settings_window_services(settings_kind));
      } catch (const std::exception& e) {
        log->critical("Settings subprocess: top-level failure: {}", e.what());
      }
      delvanook::shutdown_logging();
      return status;
    }
    delvanook::mark_init_started();

    delvanook::InitOptions options;
    options.persistent_paths = true;
    // The scripted demo drives its own keys and microphone and must never paste into the
    // user's desktop; DELVANOOK_PLATFORM names a pack to use instead of the detected one.
    std::optional<std::string> force;
    if (const char* asked = std::getenv("DELVANOOK_PLATFORM"); asked && *asked) force = asked;
    if (line.demo) force = std::string(delvanook::PLATFORM_REFERENCE);
    const std::string kind = delvanook::init_platform(force, options);
    if (delvanook::is_reference_kind(kind) || kind == delvanook::PLATFORM_LINUX) {
      // The in-memory adapters serve a real user here (the Linux pack keeps the reference
      // locale and dialog): take the language from the environment, and let an unanswerable
      // question count as not answered (crash-report consent must never be assumed).
      delvanook::reference::LOCALE()->set(posix_locale_tag());
      delvanook::reference::DIALOG()->set_default_answer(std::nullopt);
    }
    log->info("DelvaNook {} starting on platform '{}'", delvanook::app_version(), kind);

    if (line.transcribe) {
      auto store = delvanook::ConfigStore::load();
      const delvanook::Config config = store->snapshot();
      try {
        delvanook::set_language(config.ui_language);
      } catch (...) {
      }
      delvanook::TranscribeCommandOptions options;
      options.input = *line.transcribe;
      options.format = line.format;
      if (line.out) options.out = std::filesystem::path(*line.out);
      options.interactive = ::isatty(STDERR_FILENO) != 0;
      const int status = delvanook::run_transcribe_command(options, config, delvanook::load_configured_recognizer,
                                                           std::cout, std::cerr, transcribe_diarization());
      delvanook::shutdown_logging();
      return status;
    }

    if (line.demo) {
      const int status = delvanook::run_demo_dictation(argc, argv, line, kind);
      delvanook::shutdown_logging();
      return status;
    }

    if (line.fetch_models) {
      // Prepares the machine for offline use: no tray, no controller; progress in the download
      // window when there is a display, else on the terminal.
      auto store = delvanook::ConfigStore::load();
      delvanook::ModelDownloader downloader(delvanook::downloader_settings_from_environment());
      int fetched = 1;
      if (display_available()) {
        delvanook::GuiRuntime gui(argc, argv);
        fetched = delvanook::fetch_models_with_window(downloader, store->snapshot(), std::cout,
                                                      delvanook::ModelDownloadWindow::create_if_possible);
      } else {
        fetched = delvanook::run_fetch_models(downloader, store->snapshot(), std::cout);
      }
      delvanook::shutdown_logging();
      return fetched;
    }

    // Files handed over by a file manager while the program runs go to that instance's queue.
    if (const auto files = delvanook::collect_file_arguments(line.files); !files.empty()) {
      try {
        const std::filesystem::path data = delvanook::get_paths()->app_data_dir();
        if (delvanook::hand_over_to_running_instance(data / delvanook::PID_FILE_NAME,
                                                     data / delvanook::FILE_QUEUE_DIR_NAME, files)) {
          log->info("handed {} file(s) to the running instance", files.size());
          delvanook::shutdown_logging();
          return 0;
        }
      } catch (const std::exception& e) {
        log->debug("file hand-over failed: {}", e.what());
      }
    }

    delvanook::GuiRuntime gui(argc, argv);
    int status = 0;
    {
      delvanook::AppComponents components = delvanook::compose_app_components(gui, kind);
      const auto send_snapshot = components.send_diagnostic_snapshot;
      delvanook::AppOptions app_options;
      app_options.restart_command = restart_command;
      delvanook::DelvaNookApp app(std::move(components), app_options);
      try {
        if (send_snapshot) send_snapshot(false);
      } catch (...) {
      }
      delvanook::maybe_run_onboarding(app.config(), kind);
      app.start_external_file_sources(delvanook::collect_file_arguments(line.files));
      status = app.run();
    }
    delvanook::process_crash_reporter()->shutdown();
    delvanook::shutdown_logging();
    return status;
  } catch (const std::exception& e) {
    delvanook::get_logger("main")->critical("DelvaNook failed to start: {}", e.what());
    delvanook::process_crash_reporter()->shutdown();
    delvanook::shutdown_logging();
    std::fprintf(stderr, "DelvaNook failed to start: %s\n", e.what());
    return 1;
  }
}
