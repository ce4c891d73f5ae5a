#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ports/app_paths.h"

namespace delvanook::reference {

// Environment variable naming one root that holds data/, cache/ and logs/.
inline constexpr const char* HOME_ENV = "DELVANOOK_HOME";
// Name prefix of each private temporary root.
inline constexpr const char* TEMP_ROOT_PREFIX = "delvanook-fake-paths-";

// The directories a TmpPaths hands out.
struct PathLayout {
  // Common root of the three directories; empty when they have none (XDG layout).
  std::filesystem::path root;
  // Returned by app_data_dir(); installed_version.txt lives here too.
  std::filesystem::path data;
  // Returned by cache_dir().
  std::filesystem::path cache;
  // Returned by logs_dir().
  std::filesystem::path logs;

  bool operator==(const PathLayout&) const = default;
};

// Where the program keeps its files across runs when the reference pack serves it: under
// $DELVANOOK_HOME when set, else in the XDG base directories ($XDG_DATA_HOME or
// ~/.local/share, $XDG_CACHE_HOME or ~/.cache, each + "/delvanook"; logs in $XDG_STATE_HOME
// or ~/.local/state, + "/delvanook/logs"). Relative XDG values are ignored. Reads the
// environment on every call; creates nothing.
PathLayout persistent_path_layout();

// The reference pack's AppPaths, in one of two modes:
// - temporary (the constructor): a private root, fresh under the system temporary directory
//   unless given, with data/, cache/ and logs/ made at construction;
// - persistent (persistent()): the directories of a PathLayout, each created (with parents)
//   whenever its operation is called and it is missing.
// Thread-safe: immutable after construction; cleanup() must not race with other calls.
class TmpPaths final : public AppPaths {
 public:
  explicit TmpPaths(std::optional<std::filesystem::path> root = std::nullopt);
  static std::shared_ptr<TmpPaths> persistent(PathLayout layout);
  // Removes the root when this instance created it as a fresh temporary directory.
  ~TmpPaths() override;
  TmpPaths(const TmpPaths&) = delete;
  TmpPaths& operator=(const TmpPaths&) = delete;

  std::string adapter_name() const override { return "TmpPaths"; }

  std::filesystem::path app_data_dir() const override;
  std::filesystem::path cache_dir() const override;
  std::filesystem::path logs_dir() const override;
  // data/"installed_version.txt"; never created.
  std::filesystem::path installed_version_file() const override;

  // The common root; empty in an XDG layout.
  const std::filesystem::path& root() const { return layout_.root; }
  const PathLayout& layout() const { return layout_; }
  bool is_persistent() const { return persistent_; }
  // Deletes the whole root tree, ignoring errors. Does nothing in persistent mode, which
  // holds the user's own files.
  void cleanup();

 private:
  TmpPaths(PathLayout layout, bool persistent);
  std::filesystem::path _dir(const std::filesystem::path& dir) const;

  PathLayout layout_;
  bool persistent_ = false;
  bool owns_root_ = false;
};

}  // namespace delvanook::reference
