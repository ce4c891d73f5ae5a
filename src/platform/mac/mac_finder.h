#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/mac_system_api.h"

// How files reach the program on macOS besides the tray's picker ("Open With", a drop on the
// application, the Finder Services entry), the measure that keeps a menu-bar program alive when
// its last window closes, the sweep of Quick Action workflows left by older builds, and the
// native open and save panels.

namespace delvanook {

using FilesHandler = std::function<void(const std::vector<std::filesystem::path>&)>;
// (label, patterns) such as ("Audio/Video", "*.wav *.mp3").
using FileTypes = std::vector<std::pair<std::string, std::string>>;

// The extensions a panel allows: each pattern token without its leading "*" and ".",
// lower-cased. Empty when any token means "everything" ("*", "*.*" or an empty token).
std::vector<std::string> file_panel_extensions(const FileTypes& file_types);

// The paths among `candidates` that exist, in order.
std::vector<std::filesystem::path> existing_paths(const std::vector<std::string>& candidates);

// Removes "~/Library/Services/*.workflow" folders whose Contents/document.wflow mentions the
// program, and refreshes the services list when one went. Workflows of other programs stay.
// Always true. Thread-safety: any thread.
bool uninstall_quick_action(MacSystemApi& api);

// Defined only in macOS builds; call from the main thread unless said otherwise.
// The open-documents Apple Event (and the application delegate's open-files methods, added to
// each delegate seen during the first minute) hand existing paths to `on_files`.
bool register_open_files_handler(FilesHandler on_files);
// Menu-bar only (no Dock icon), and closing the last window does not end the program.
bool keep_alive_after_last_window();
// The "transcribeFile" Finder service; false until the application object exists.
bool register_finder_service(FilesHandler on_files);
// Native panels; block the calling thread (never the main thread) until closed. In a namespace of
// their own, apart from the toolkit's dialogs of the same name.
namespace mac {
std::optional<std::filesystem::path> ask_open_file(const std::string& title, const FileTypes& file_types);
std::optional<std::filesystem::path> ask_save_file(const std::string& title, const std::string& default_name,
                                                   const std::string& default_ext, const FileTypes& file_types);
}  // namespace mac

// The Finder hooks as the application's start-up reaches them, so that its steps (their order,
// threads and waits) are tested with a recording stand-in.
class MacFinderApi {
 public:
  virtual ~MacFinderApi() = default;
  // register_open_files_handler above; main thread. `on_files` runs on the main thread and must
  // return quickly.
  virtual bool register_open_files_handler(FilesHandler on_files) = 0;
  // keep_alive_after_last_window above; any thread (the work is done on the main thread).
  virtual bool keep_alive_after_last_window() = 0;
  // register_finder_service above; any thread (the work is done on the main thread). `on_files`
  // runs on the main thread and must return quickly.
  virtual bool register_finder_service(FilesHandler on_files) = 0;
  // True once AppKit's shared application object exists; any thread.
  virtual bool application_exists() = 0;
  // uninstall_quick_action above; any thread.
  virtual bool uninstall_quick_action() = 0;
};

// The real hooks over `system` (for the Quick Action sweep); defined only in macOS builds.
std::shared_ptr<MacFinderApi> make_system_mac_finder_api(std::shared_ptr<MacSystemApi> system);

}  // namespace delvanook
