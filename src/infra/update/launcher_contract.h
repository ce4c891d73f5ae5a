#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

// What the application, the stub launcher and the restart helper of a side-by-side
// installation rely on from each other:
//
//   {root}/DelvaNook.exe                    stub launcher: starts the version named in current.txt
//   {root}/updater.exe                      restart helper: switches current.txt, starts the new version
//   {root}/current.txt                      the version to start, then a newline
//   {root}/versions/{version}/DelvaNook-real.exe, _internal/...   one program tree per version
//   {root}/pool/{first two hex digits}/{sha256}.bin               content shared by the versions
//   {root}/versions/{version}.partial, .extract-tmp, .old         transient, while staging
//
// Pure functions over paths, plus small file operations that replace files atomically.
// Thread-safe for distinct installations.

namespace delvanook {

inline constexpr const char* STUB_LAUNCHER_NAME = "DelvaNook.exe";
inline constexpr const char* RESTART_HELPER_NAME = "updater.exe";
inline constexpr const char* CURRENT_VERSION_FILE = "current.txt";
inline constexpr const char* VERSIONS_DIR_NAME = "versions";
inline constexpr const char* REAL_EXECUTABLE_NAME = "DelvaNook-real.exe";
inline constexpr const char* INTERNAL_DIR_NAME = "_internal";
// Boots of a version not yet marked healthy after which the launcher falls back.
inline constexpr std::int64_t ROLLBACK_AFTER_FAILED_BOOTS = 2;

// The paths of one side-by-side installation.
struct SideBySideLayout {
  std::filesystem::path root;

  std::filesystem::path stub_launcher() const { return root / STUB_LAUNCHER_NAME; }
  std::filesystem::path restart_helper() const { return root / RESTART_HELPER_NAME; }
  std::filesystem::path current_file() const { return root / CURRENT_VERSION_FILE; }
  std::filesystem::path versions_dir() const { return root / VERSIONS_DIR_NAME; }
  std::filesystem::path pool() const { return root / "pool"; }
  std::filesystem::path version_dir(const std::string& version) const { return versions_dir() / version; }
  std::filesystem::path real_executable(const std::string& version) const {
    return version_dir(version) / REAL_EXECUTABLE_NAME;
  }
  std::filesystem::path staging_dir(const std::string& version) const { return versions_dir() / (version + ".partial"); }
  std::filesystem::path extract_dir(const std::string& version) const {
    return versions_dir() / (version + ".extract-tmp");
  }
  std::filesystem::path backup_dir(const std::string& version) const { return versions_dir() / (version + ".old"); }
  // True when the version's real executable is in place.
  bool is_staged(const std::string& version) const;
};

// A version text usable as a directory name: not empty, starts with a digit, and only
// letters, digits, ".", "-", "_" and "+" (so no separators, "..", drive letters or spaces).
bool is_valid_version_name(std::string_view version);

// The install root for a running executable: the directory above "versions" when the
// executable sits in versions/{a name starting with a digit}/, otherwise its own directory.
std::filesystem::path install_root_for_executable(const std::filesystem::path& executable);

// The version named by current.txt (first line, surrounding blanks removed); absent when the
// file is missing or does not name a valid version.
std::optional<std::string> read_current_version(const std::filesystem::path& install_root);
// Writes "{version}\n" to current.txt atomically. Fails for an invalid version name or a
// version that is not staged.
Status write_current_version(const std::filesystem::path& install_root, const std::string& version);

// The boot bookkeeping the launcher keeps in the application's update_state.json.
struct BootRecord {
  // The version the last update switched to.
  std::string current_version;
  // The last version that stayed up until its heartbeat.
  std::string last_good_version;
  // Boots of current_version that did not reach the heartbeat.
  std::int64_t pending_rollback_count = 0;
};

// What the stub launcher does before one start.
struct LaunchChoice {
  // The version to start; empty when none can be started.
  std::string version;
  // Add one to pending_rollback_count before starting (a version under trial).
  bool count_boot = false;
  // current.txt must be rewritten to `version` (a rollback or a missing tree).
  bool rewrite_current = false;
  // Why the launcher did not start the version current.txt names (empty otherwise).
  std::string reason;
};

// The launcher's choice. `named` is read_current_version(); `installed` says whether a
// version's real executable exists. Rolls back to last_good_version once the version under
// trial failed ROLLBACK_AFTER_FAILED_BOOTS boots; falls back to it when the named version is
// missing.
LaunchChoice choose_launch_version(const std::optional<std::string>& named, const BootRecord& record,
                                   const std::function<bool(const std::string&)>& installed);

// The update state file the launcher keeps the books in when none is named: "update_state.json"
// in the directory the program keeps its data in on a desktop without a packaged location:
// $DELVANOOK_HOME/data when set, else $XDG_DATA_HOME (when absolute) or ~/.local/share, each
// + "/delvanook". Reads the environment on every call.
std::filesystem::path default_update_state_path();

// The whole launcher step on disk: reads current.txt and `state_path`, decides, updates the
// boot count (other keys of the state file are kept) and current.txt, and returns the real
// executable to start. A version rolled back from is added to the state's "bad_versions" list,
// so that the updater does not offer it again. Error when no version can be started.
Result<std::filesystem::path> prepare_launch(const std::filesystem::path& install_root,
                                             const std::filesystem::path& state_path);

// The restart helper's command line after its program name: "--apply" "--install-root" {root}
// "--new-version" {version}, then "--pid" {pid} when given.
std::vector<std::string> restart_helper_arguments(const std::filesystem::path& install_root,
                                                  const std::string& new_version,
                                                  std::optional<std::int64_t> pid = std::nullopt);

struct RestartRequest {
  std::filesystem::path install_root;
  std::string new_version;
  // The process to wait for (terminated after about 10 s) before switching.
  std::optional<std::int64_t> pid;
};

// Parses what restart_helper_arguments wrote (in any order). Fails on a missing or unknown
// option, a relative install root, an invalid version or a pid that is not a positive number.
Result<RestartRequest> parse_restart_helper_arguments(const std::vector<std::string>& arguments);

// How long the restart helper waits for the application to exit before ending it.
inline constexpr double HELPER_EXIT_WAIT_SEC = 10.0;

// The operating-system calls the restart helper makes, so that its steps run anywhere.
// Called from one thread; implementations need not be thread-safe.
class HelperProcessOps {
 public:
  virtual ~HelperProcessOps() = default;
  // True when the process ended within `timeout_sec` (or was not running).
  virtual bool wait_for_exit(std::int64_t pid, double timeout_sec) = 0;
  virtual void terminate(std::int64_t pid) = 0;
  // Starts `executable` with `working_dir` as its working directory, detached.
  virtual Status start(const std::filesystem::path& executable, const std::filesystem::path& working_dir) = 0;
};

// The helper's work for one request: wait for the application (ending it after
// HELPER_EXIT_WAIT_SEC), make the new version current, start it. The new version is started
// through the installation's stub launcher when there is one, so that its first boot counts
// towards a rollback like every later one; else its real executable directly. Nothing is
// switched when the version is not staged.
Status apply_restart(const RestartRequest& request, HelperProcessOps& ops);

}  // namespace delvanook
