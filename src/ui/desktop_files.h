#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

// The desktop's file services the file commands use: the open-file dialog, the clipboard and
// opening a file with its default application.

namespace delvanook {

// The toolkit's open-file dialog with `types` as (label, "*.a *.b") filters, the first one
// selected; absent when cancelled. Main thread only; fails when no GUI application exists.
Result<std::optional<std::filesystem::path>> ask_open_file(
    const std::string& title, const std::vector<std::pair<std::string, std::string>>& types);

// Puts `text` on the clipboard. Posted to the main thread (never waits for it, so that a worker
// cannot block a main thread that is joining it); fails when no GUI application exists.
Status post_clipboard_text(const std::string& text);

// Opens `path` with the desktop's default application, posted to the main thread.
Status post_open_with_default_app(const std::filesystem::path& path);

}  // namespace delvanook
