/*
 * Decides which installed version to start, records trial boots and rollbacks, and switches
 * versions for the restart helper. prepare_launch loads current.txt and the state file, lets
 * choose_launch_version decide without writing anything, then saves the outcome and returns the
 * executable. On the helper's side, parse_restart_helper_arguments yields the request that
 * apply_restart carries out. Both paths change current.txt through write_current_version, which
 * refuses a version that is not staged.
 */
#include "infra/update/launcher_contract.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A missing, malformed or non-object file gives an empty object, so a damaged state file does not
// stop a launch. The ordered type keeps the order of the keys when prepare_launch writes the
// document back.
nlohmann::ordered_json load_state_document(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      auto document = nlohmann::ordered_json::parse(in);
      if (document.is_object()) return document;
    }
  } catch (const std::exception&) {
  }
  return nlohmann::ordered_json::object();
}

// Each key is read on its own: one that is absent or of the wrong type leaves its default and does
// not affect the others.
BootRecord record_from(const nlohmann::ordered_json& document) {
  BootRecord record;
  try {
    if (auto it = document.find("current_version"); it != document.end() && it->is_string()) record.current_version = *it;
    if (auto it = document.find("last_good_version"); it != document.end() && it->is_string())
      record.last_good_version = *it;
    if (auto it = document.find("pending_rollback_count"); it != document.end() && it->is_number_integer())
      record.pending_rollback_count = it->get<std::int64_t>();
  } catch (const std::exception&) {
    return BootRecord{};
  }
  return record;
}

}  // namespace

bool SideBySideLayout::is_staged(const std::string& version) const {
  std::error_code error;
  // The name is tested first, so a text such as "../x" is never made into a path and looked up.
  // The error_code overload reports a file system error as false instead of throwing.
  return is_valid_version_name(version) && fs::is_regular_file(real_executable(version), error);
}

// "1.2.3-rc1" passes and "v1.2" fails on its first character. Since "." is an allowed character,
// ".." needs the separate search at the end, which refuses "1..2".
bool is_valid_version_name(std::string_view version) {
  return !version.empty() && version.size() <= 64 && is_digit(version.front()) &&
         std::all_of(version.begin(), version.end(), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_' ||
                  c == '+';
         }) &&
         version.find("..") == std::string_view::npos;
}

// "/opt/app/versions/1.4.0/DelvaNook-real.exe" gives "/opt/app", and so does
// "/opt/app/updater.exe". Only the first character of the directory name is tested, not the whole
// version name.
fs::path install_root_for_executable(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  const std::string name = dir.filename().string();
  if (dir.parent_path().filename() == VERSIONS_DIR_NAME && !name.empty() && is_digit(name.front()))
    return dir.parent_path().parent_path();
  return dir;
}

std::optional<std::string> read_current_version(const fs::path& install_root) {
  std::ifstream in(install_root / CURRENT_VERSION_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const std::string version(text::trim_ascii(line));
  // An empty file ends here too, as an empty name; callers cannot tell it from a missing file.
  if (!is_valid_version_name(version)) return std::nullopt;
  return version;
}

Status write_current_version(const fs::path& install_root, const std::string& version) {
  const SideBySideLayout layout{install_root};
  if (!is_valid_version_name(version))
    return Status::error(ErrorKind::invalid_argument, fmt::format("invalid version name '{}'", version));
  // Checked before writing, so on failure current.txt still names the previous version.
  if (!layout.is_staged(version))
    return Status::error(ErrorKind::not_found, fmt::format("target version not staged: {}", layout.real_executable(version).string()));
  try {
    atomic_write_file(layout.current_file(), version + "\n");
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::io, e.what());
  }
  return Status::success();
}

// Tries three cases in order: roll back, start the named version, fall back to the good one. With
// 2.0 named and recorded, 1.9 good and a threshold of 2, counts 0 and 1 start 2.0 and ask for
// another count; count 2 selects 1.9.
LaunchChoice choose_launch_version(const std::optional<std::string>& named, const BootRecord& record,
                                   const std::function<bool(const std::string&)>& installed) {
  const auto startable = [&](const std::string& v) { return is_valid_version_name(v) && installed(v); };
  const std::string& good = record.last_good_version;
  // The count belongs to record.current_version, so it is ignored when current.txt names another
  // version. Without a different, startable good version there is nothing to return to, and the
  // named version is tried again below.
  if (named && record.current_version == *named && !good.empty() && *named != good &&
      record.pending_rollback_count >= ROLLBACK_AFTER_FAILED_BOOTS && startable(good)) {
    return LaunchChoice{good, false, true, fmt::format("failed to heartbeat {} times", record.pending_rollback_count)};
  }
  if (named && startable(*named)) {
    // A boot is counted only while the recorded version is not yet the good one; starting the good
    // version leaves the count alone.
    return LaunchChoice{*named, record.current_version == *named && *named != good, false, ""};
  }
  // Reached when current.txt gives no usable name or the named version has no executable in place.
  if (!good.empty() && startable(good)) {
    return LaunchChoice{good, false, true,
                        named ? fmt::format("version {} is not installed", *named) : "current.txt names no version"};
  }
  return LaunchChoice{"", false, false, "no version to start"};
}

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path user_home() {
  if (std::string home = env_text("HOME"); !home.empty()) return home;
#if !defined(_WIN32)
  // The strings in `entry` point into this buffer, so it must live until pw_dir has been copied
  // into the returned path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; `found` is then null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
#endif
  return fs::current_path();
}

}  // namespace

fs::path default_update_state_path() {
  // The same place as the desktop packs' application data directory.
  if (std::string home = env_text("DELVANOOK_HOME"); !home.empty())
    return fs::absolute(home) / "data" / "update_state.json";
  fs::path data = env_text("XDG_DATA_HOME");
  // The XDG base directory rules say that a relative path is to be ignored, so it is treated like
  // an unset one. DELVANOOK_HOME differs: a relative value is resolved against the working
  // directory.
  if (data.empty() || !data.is_absolute()) data = user_home() / ".local" / "share";
  return data / "delvanook" / "update_state.json";
}

// Has effects on disk, so call it once per actual start: each call for a version under trial uses
// up one of its boots.
Result<fs::path> prepare_launch(const fs::path& install_root, const fs::path& state_path) {
  const SideBySideLayout layout{install_root};
  nlohmann::ordered_json state = load_state_document(state_path);
  const BootRecord record = record_from(state);
  const std::optional<std::string> named = read_current_version(install_root);
  const LaunchChoice choice =
      choose_launch_version(named, record, [&](const std::string& v) { return layout.is_staged(v); });
  if (choice.version.empty()) return Status::error(ErrorKind::not_found, choice.reason);
  if (choice.rewrite_current) {
    // current.txt is switched before the state is touched; if that fails, the recorded count and
    // versions stay as they were and the next launch decides the same way.
    if (Status s = write_current_version(install_root, choice.version); !s.ok()) return s;
  }
  // An ordinary start of the good version writes nothing.
  if (choice.count_boot || choice.rewrite_current) {
    if (choice.count_boot) {
      // Counted before the program runs, so a version that crashes at once is still counted.
      state["pending_rollback_count"] = record.pending_rollback_count + 1;
    } else {
      // The state now names the same version as current.txt. When that is the good version, as
      // after a rollback, later starts are no trial.
      state["current_version"] = choice.version;
      state["pending_rollback_count"] = 0;
      // Rolled back from a version that is installed but failed its trial: never offer it again.
      if (named && *named != choice.version && layout.is_staged(*named)) {
        if (!state.contains("bad_versions") || !state["bad_versions"].is_array())
          state["bad_versions"] = nlohmann::ordered_json::array();
        auto& bad = state["bad_versions"];
        if (std::find(bad.begin(), bad.end(), *named) == bad.end()) bad.push_back(*named);
      }
    }
    try {
      atomic_write_file(state_path, dump_json(state, JsonStyle{}));
    } catch (const std::exception&) {
      // A start must not fail over bookkeeping; the count is then simply not advanced.
    }
  }
  return layout.real_executable(choice.version);
}

std::vector<std::string> restart_helper_arguments(const fs::path& install_root, const std::string& new_version,
                                                  std::optional<std::int64_t> pid) {
  // The option names must match those in parse_restart_helper_arguments. Each value is an element
  // of its own, so a root with spaces needs no quoting here.
  std::vector<std::string> args = {"--apply", "--install-root", install_root.string(), "--new-version", new_version};
  if (pid) args.insert(args.end(), {"--pid", std::to_string(*pid)});
  return args;
}

// Checks that depend on several options wait until the loop is done, because the order is free. An
// option given twice keeps its last value.
Result<RestartRequest> parse_restart_helper_arguments(const std::vector<std::string>& arguments) {
  RestartRequest request;
  bool apply = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--apply") {
      apply = true;
      continue;
    }
    if (option != "--install-root" && option != "--new-version" && option != "--pid")
      return Status::error(ErrorKind::invalid_argument, fmt::format("unknown argument '{}'", option));
    if (i + 1 >= arguments.size())
      return Status::error(ErrorKind::invalid_argument, fmt::format("{} needs a value", option));
    // Takes the next argument whatever it looks like: in "--install-root --pid", "--pid" becomes
    // the root and later fails as a relative path.
    const std::string& value = arguments[++i];
    if (option == "--install-root") {
      request.install_root = value;
    } else if (option == "--new-version") {
      request.new_version = value;
    } else {
      // The tests run left to right so that std::stoll gets only plain digits, at most 18 of them,
      // which fit in 64 bits; it would throw on an empty or too large text. "0" and "-5" are
      // refused.
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), is_digit) || std::stoll(value) <= 0)
        return Status::error(ErrorKind::invalid_argument, fmt::format("bad --pid '{}'", value));
      request.pid = std::stoll(value);
    }
  }
  if (!apply) return Status::error(ErrorKind::invalid_argument, "--apply is required");
  if (request.install_root.empty() || !request.install_root.is_absolute())
    return Status::error(ErrorKind::invalid_argument, "--install-root must be an absolute path");
  if (!is_valid_version_name(request.new_version))
    return Status::error(ErrorKind::invalid_argument, fmt::format("bad --new-version '{}'", request.new_version));
  return request;
}

Status apply_restart(const RestartRequest& request, HelperProcessOps& ops) {
  const SideBySideLayout layout{request.install_root};
  // Comes before the wait, so the running application is not ended for a version that cannot be
  // started.
  if (!layout.is_staged(request.new_version))
    return Status::error(ErrorKind::not_found,
                         fmt::format("target version not staged: {}", layout.real_executable(request.new_version).string()));
  // Without a pid there is no wait. The process is terminated only when it outlasts the time
  // limit.
  if (request.pid && !ops.wait_for_exit(*request.pid, HELPER_EXIT_WAIT_SEC)) ops.terminate(*request.pid);
  // Must precede the start, because the stub launcher picks its version from current.txt.
  if (Status s = write_current_version(request.install_root, request.new_version); !s.ok()) return s;
  std::error_code ec;
  // With either executable, the working directory is the install root, not the version's
  // directory.
  if (fs::is_regular_file(layout.stub_launcher(), ec)) return ops.start(layout.stub_launcher(), request.install_root);
  return ops.start(layout.real_executable(request.new_version), request.install_root);
}

}  // namespace delvanook
