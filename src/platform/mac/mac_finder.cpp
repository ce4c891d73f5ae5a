/*
 * Turns file-type patterns into panel extensions, filters path lists down to what exists, and
 * deletes the program's own Quick Action workflows from the user's Services folder. The helpers
 * share no state.
 */
#include "platform/mac/mac_finder.h"

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> file_panel_extensions(const FileTypes& file_types) {
  std::vector<std::string> out;
  for (const auto& [label, patterns] : file_types) {
    const auto tokens = text::split_ascii_whitespace(patterns);
    // One open group lifts the filter for all: "*.wav" in one group and "*" in another give an
    // empty list.
    if (tokens.empty()) return {};
    for (const std::string& token : tokens) {
      // Every leading star and dot goes, inner dots stay: "*.WAV" gives "wav", "*.tar.gz" gives
      // "tar.gz".
      std::string_view ext = token;
      while (!ext.empty() && (ext.front() == '*' || ext.front() == '.')) ext.remove_prefix(1);
      if (ext.empty()) return {};  // "*" or "*.*": no filter at all
      std::string lower = text::to_lower_ascii(ext);
      if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
    }
  }
  return out;
}

std::vector<fs::path> existing_paths(const std::vector<std::string>& candidates) {
  std::vector<fs::path> out;
  for (const auto& candidate : candidates) {
    // With an error code, a path that cannot be queried counts as absent instead of throwing.
    std::error_code ec;
    if (!candidate.empty() && fs::exists(candidate, ec)) out.emplace_back(candidate);
  }
  return out;
}

bool uninstall_quick_action(MacSystemApi& api) {
  auto log = get_logger("adapters.mac");
  const fs::path services = api.home_dir() / "Library" / "Services";
  bool removed = false;
  std::error_code ec;
  if (fs::is_directory(services, ec)) {
    for (const auto& entry : fs::directory_iterator(services, ec)) {
      if (!entry.is_directory() || entry.path().extension() != ".workflow") continue;
      // Guarded per entry, so a workflow that cannot be read or deleted is logged and the sweep
      // goes on.
      try {
        const fs::path document = entry.path() / "Contents" / "document.wflow";
        if (!fs::is_regular_file(document)) continue;
        if (text::to_lower_ascii(read_file(document)).find("delvanook") == std::string::npos) continue;
        fs::remove_all(entry.path());
        log->info("Quick Action sweep: removed {}", entry.path().filename().string());
        removed = true;
      } catch (const std::exception& e) {
        log->warn("Quick Action sweep: {}: {}", entry.path().filename().string(), e.what());
      }
    }
  }
  // The refresh runs once after the sweep, and its failure does not change the result.
  if (removed) {
    try {
      api.run({"/System/Library/CoreServices/pbs", "-update"}, 10s);
    } catch (const std::exception& e) {
      log->warn("Quick Action sweep: pbs -update failed: {}", e.what());
    }
  }
  return true;
}

}  // namespace delvanook
