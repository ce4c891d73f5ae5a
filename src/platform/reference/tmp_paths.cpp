/*
 * Works out where data, cache and logs live and creates those directories. A temporary instance
 * creates them once in its constructor and may delete the tree at the end. A persistent one takes
 * a ready layout, creates each directory when it is asked for, and never deletes. The accessors
 * share _dir(), which holds that difference.
 */
#include "platform/reference/tmp_paths.h"

#include <cstdlib>
#include <random>
#include <system_error>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#include <vector>
#endif

#include "common/logging.h"

namespace delvanook::reference {
namespace fs = std::filesystem;

namespace {

constexpr const char* APP_DIR = "delvanook";
constexpr const char* INSTALLED_VERSION_FILE = "installed_version.txt";

// An unset variable and an empty one look the same to callers.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
#if !defined(_WIN32)
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are checked.
  // The strings point into buffer, and the returned path copies them before it goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
#endif
  return fs::current_path();
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdg_dir(const char* name, const fs::path& fallback_under_home) {
  fs::path value = env_or_empty(name);
  if (!value.empty() && value.is_absolute()) return value;
  return home_dir() / fallback_under_home;
}

fs::path make_unique_temp_root() {
  const fs::path base = fs::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TEMP_ROOT_PREFIX;
    // The -1 leaves out the terminating NUL, so the index runs from 0 to 35.
    for (int i = 0; i < 10; ++i) name += ALPHABET[rng() % (sizeof(ALPHABET) - 1)];
    fs::path candidate = base / name;
    // create_directory is false when the name exists already, so the root is ours alone.
    if (fs::create_directory(candidate)) return candidate;
  }
  // Reached only after 100 names in a row were taken; other failures throw from create_directory
  // itself.
  throw fs::filesystem_error("cannot create a unique temporary directory", base,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace

PathLayout persistent_path_layout() {
  fs::path home = env_or_empty(HOME_ENV);
  if (!home.empty()) {
    // Fixes a relative value against the current directory now, so a later change of directory
    // does not move the files.
    home = fs::absolute(home);
    return PathLayout{
        .root = home, .data = home / "data", .cache = home / "cache", .logs = home / "logs"};
  }
  return PathLayout{
      .root = {},
      .data = xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share") / APP_DIR,
      .cache = xdg_dir("XDG_CACHE_HOME", ".cache") / APP_DIR,
      .logs = xdg_dir("XDG_STATE_HOME", fs::path(".local") / "state") / APP_DIR / "logs",
  };
}

TmpPaths::TmpPaths(std::optional<fs::path> root) {
  // A root given by the caller is not removed on destruction; only an explicit cleanup() deletes
  // it.
  owns_root_ = !root.has_value();
  fs::path base = root ? *root : make_unique_temp_root();
  layout_ = PathLayout{
      .root = base, .data = base / "data", .cache = base / "cache", .logs = base / "logs"};
  for (const fs::path* dir : {&layout_.data, &layout_.cache, &layout_.logs}) {
    // This overload throws, so a temporary instance never exists without its directories.
    fs::create_directories(*dir);
  }
}

TmpPaths::TmpPaths(PathLayout layout, bool persistent)
    : layout_(std::move(layout)), persistent_(persistent) {}

std::shared_ptr<TmpPaths> TmpPaths::persistent(PathLayout layout) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<TmpPaths>(new TmpPaths(std::move(layout), true));
}

TmpPaths::~TmpPaths() {
  if (owns_root_) cleanup();
}

fs::path TmpPaths::app_data_dir() const {
  return _dir(layout_.data);
}
fs::path TmpPaths::cache_dir() const {
  return _dir(layout_.cache);
}
fs::path TmpPaths::logs_dir() const {
  return _dir(layout_.logs);
}

fs::path TmpPaths::installed_version_file() const {
  // Bypasses _dir(), so even in persistent mode the data directory may not exist yet; a writer
  // should call app_data_dir() first.
  return layout_.data / INSTALLED_VERSION_FILE;
}

void TmpPaths::cleanup() {
  if (persistent_) return;
  std::error_code ignored;
  // The error_code overload reports failures without throwing them, which matters because the
  // destructor calls this.
  fs::remove_all(layout_.root, ignored);
}

fs::path TmpPaths::_dir(const fs::path& dir) const {
  // Temporary directories are not made again after cleanup(). In persistent mode a failure is only
  // logged and the path is still returned, so the caller meets the error on first use.
  if (persistent_) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
      get_logger("platform")->warn("Cannot create {}: {}", dir.string(), error.message());
    }
  }
  return dir;
}

}  // namespace delvanook::reference
