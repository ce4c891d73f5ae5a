/*
 * Builds a new version's directory next to the installed ones and puts it in place with renames.
 * stage_zip and stage_via_delta fill a staging directory by linking files from the content pool,
 * then both finish in swap_into_place, so a half-built tree does not appear under the final name.
 * Failures inside travel as StageFailure and become a Status in the public functions. The runs
 * share state only on disk, which is why staging clears leftovers before it builds. spawn_helper
 * accepts a version only once it is staged, and cleanup_old_versions prunes older directories
 * separately.
 */
#include "infra/update/side_by_side.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unzip.h>

#include "common/logging.h"
#include "common/process.h"
#include "infra/update/content_pool.h"
#include "infra/update/launcher_contract.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("updater"); }

// A staging failure with its message as the caller sees it.
class StageFailure : public std::runtime_error {
 public:
  StageFailure(const std::string& message, ErrorKind kind = ErrorKind::failed)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  // Becomes the kind of the returned Status. The delta path sets it to cancelled, so callers can
  // tell a stop from a failure.
  ErrorKind kind_;
};

void step(const StagingOptions& options, std::string_view name) {
  if (options.on_step) options.on_step(name);
}

// Drops errors, so cleanup inside a catch block does not replace the exception being handled.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void recreate_dir(const fs::path& path) {
  // Files left by an interrupted run would otherwise end up in the new tree. Unlike in
  // remove_quietly, errors here throw.
  fs::remove_all(path);
  fs::create_directories(path);
}

// The program must be startable whatever mode the pool file came with.
void make_executable(const fs::path& path) {
  // The add option keeps the existing mode bits; the default replaces them and would take away
  // read permission.
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

// Steps 7 and 8 of both staging paths: check the tree and move it into place, keeping any
// earlier directory of the same name until the new one is there.
fs::path swap_into_place(const SideBySideLayout& layout, const std::string& version, const StagingOptions& options) {
  const fs::path staging = layout.staging_dir(version);
  const fs::path target = layout.version_dir(version);
  if (!fs::is_regular_file(staging / REAL_EXECUTABLE_NAME)) {
    remove_quietly(staging);
    throw StageFailure(fmt::format("staged tree missing {}", REAL_EXECUTABLE_NAME));
  }
  make_executable(staging / REAL_EXECUTABLE_NAME);
  step(options, "tree_complete");
  // Both callers return early for a staged version, so a directory found here is one that
  // is_staged did not accept. It has to move aside, and any old backup has to go, because a rename
  // cannot replace a directory that has content.
  if (fs::exists(target)) {
    const fs::path backup = layout.backup_dir(version);
    fs::remove_all(backup);
    move_with_retry(target, backup);
    step(options, "old_moved_aside");
    try {
      move_with_retry(staging, target);
    } catch (...) {
      // Puts the earlier tree back. This overload reports through error_code instead of throwing,
      // so the caller gets the failure of the move and not one from the rollback.
      std::error_code ignored;
      fs::rename(backup, target, ignored);
      throw;
    }
    step(options, "swapped");
    // The new tree is already in place, so a failed removal does not undo the run. The next
    // staging of this version tries again through remove_stale_backup.
    remove_quietly(backup);
    step(options, "old_removed");
  } else {
    move_with_retry(staging, target);
    step(options, "swapped");
  }
  return target;
}

bool has_dotdot_component(const std::string& relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    // Only a whole component counts: "a/../b" matches with start 2 and end 4, while "a..b/c" does
    // not.
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool lies_inside(const fs::path& path, const fs::path& dir) {
  // weakly_canonical resolves links in the part that exists and normalises the rest, so path need
  // not exist yet.
  const fs::path a = fs::weakly_canonical(path);
  const fs::path b = fs::weakly_canonical(dir);
  // Compares whole components, so "/a/bc/x" is not inside "/a/b" although the text starts alike.
  // The directory itself does not count as inside.
  auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return mismatch == b.end() && a != b;
}

// Owns one minizip handle, which has a single current member. names and extract both move that
// position, so they must not be interleaved or called from two threads at once.
class ZipReader {
 public:
  explicit ZipReader(const fs::path& path) : file_(unzOpen64(path.c_str())) {
    if (!file_) throw StageFailure("bad zip: cannot open archive");
  }
  ~ZipReader() {
    if (file_) unzClose(file_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Every member's name, in archive order.
  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (int rc = unzGoToFirstFile(file_); rc == UNZ_OK; rc = unzGoToNextFile(file_)) result.push_back(current_name());
    return result;
  }

  void extract(const std::string& member, const fs::path& dest) {
    if (unzLocateFile(file_, member.c_str(), 1) != UNZ_OK) throw StageFailure("bad zip: member vanished: " + member);
    if (unzOpenCurrentFile(file_) != UNZ_OK) throw StageFailure("bad zip: cannot read " + member);
    fs::create_directories(dest.parent_path());
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) {
      unzCloseCurrentFile(file_);
      throw fs::filesystem_error("cannot create file", dest, std::make_error_code(std::errc::io_error));
    }
    std::vector<char> buffer(1 << 16);
    int n = 0;
    while ((n = unzReadCurrentFile(file_, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) out.write(buffer.data(), n);
    // Closing checks the member's CRC-32.
    const int close_rc = unzCloseCurrentFile(file_);
    // Closing flushes the stream's buffer, so a late write error, such as a full disk, shows in
    // the state tested below. Archive damage is reported ahead of a write error.
    out.close();
    if (n < 0 || close_rc != UNZ_OK) throw StageFailure(fmt::format("bad zip: corrupt member {} (error {})", member, n < 0 ? n : close_rc));
    if (!out) throw fs::filesystem_error("write failed", dest, std::make_error_code(std::errc::io_error));
  }

 private:
  std::string current_name() {
    unz_file_info64 info{};
    // The first call asks only for the sizes; the second fills a string of exactly size_filename
    // bytes.
    if (unzGetCurrentFileInfo64(file_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      throw StageFailure("bad zip: unreadable directory");
    std::string name(info.size_filename, '\0');
    unzGetCurrentFileInfo64(file_, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
    return name;
  }

  unzFile file_;
};

// Leading decimal digits of each dot-separated piece, up to the first piece without any.
std::vector<std::int64_t> version_sort_key(const std::string& name) {
  // "1.10.2-rc1" gives {1, 10, 2}, so 1.10 sorts above 1.9 as a number, and "tmp" gives an empty
  // key. Reading at most 18 digits per piece keeps stoll from overflowing.
  std::vector<std::int64_t> key;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    std::size_t digits = start;
    while (digits < end && name[digits] >= '0' && name[digits] <= '9' && digits - start < 18) ++digits;
    if (digits == start) break;
    key.push_back(std::stoll(name.substr(start, digits - start)));
    start = end + 1;
  }
  return key;
}

void check_version_name(const std::string& version) {
  if (!is_valid_version_name(version)) throw StageFailure(fmt::format("invalid version name '{}'", version));
}

// What a run killed in the middle of the final swap left: the backup of an incomplete earlier
// tree, never started by anyone.
void remove_stale_backup(const SideBySideLayout& layout, const std::string& version) {
  remove_quietly(layout.backup_dir(version));
}

}  // namespace

const char* layout_kind_name(LayoutKind kind) {
  switch (kind) {
    case LayoutKind::SIDE_BY_SIDE:
      return "side_by_side";
    case LayoutKind::LEGACY:
      return "legacy";
    case LayoutKind::UNKNOWN:
      break;
  }
  return "unknown";
}

InstallLayout detect_install_layout(const fs::path& install_root) {
  std::error_code error;
  const SideBySideLayout layout{install_root};
  InstallLayout result;
  result.install_root = install_root;
  // Tested first, so a directory that meets both tests counts as side by side. With the error_code
  // overloads a path that cannot be examined counts as missing. When neither test matches, kind
  // keeps its default.
  if (fs::is_directory(layout.versions_dir(), error) && fs::exists(layout.current_file(), error) &&
      fs::exists(layout.restart_helper(), error)) {
    result.kind = LayoutKind::SIDE_BY_SIDE;
  } else if (fs::exists(layout.stub_launcher(), error) && fs::is_directory(install_root / INTERNAL_DIR_NAME, error)) {
    result.kind = LayoutKind::LEGACY;
    result.legacy_main_exe = layout.stub_launcher();
  }
  return result;
}

Result<fs::path> resolve_install_root() {
  std::error_code error;
  // /proc/self/exe is the Linux link to the running program, so the result does not depend on the
  // working directory or argv[0].
  const fs::path executable = fs::canonical("/proc/self/exe", error);
  if (error) return Status::error(ErrorKind::not_found, "cannot resolve the running executable: " + error.message());
  return install_root_for_executable(executable);
}

void move_with_retry(const fs::path& from, const fs::path& to) {
  static constexpr double WAITS_SEC[] = {0.05, 0.1, 0.2, 0.4, 0.8};
  for (std::size_t attempt = 0;; ++attempt) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    const bool permission = error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
    // Makes six attempts at most, with waits that add up to 1.55 s. Only permission errors are
    // retried; others, such as a missing source, throw at once.
    if (!permission || attempt == std::size(WAITS_SEC)) throw fs::filesystem_error("rename failed", from, to, error);
    std::this_thread::sleep_for(std::chrono::duration<double>(WAITS_SEC[attempt]));
  }
}

Result<fs::path> stage_zip(const fs::path& zip_path, const fs::path& install_root, const std::string& new_version,
                           const StagingOptions& options) {
  const SideBySideLayout layout{fs::absolute(install_root)};
  try {
    // Has to come first, because the name becomes part of the paths that are deleted next.
    check_version_name(new_version);
    remove_stale_backup(layout, new_version);
    if (layout.is_staged(new_version)) {
      logger()->info("version {} already staged at {}", new_version, layout.version_dir(new_version).string());
      return layout.version_dir(new_version);
    }
    if (!fs::is_regular_file(zip_path)) throw StageFailure(fmt::format("ZIP not found: {}", zip_path.string()));
    ZipReader zip(zip_path);
    const std::string prefix = "versions/" + new_version + "/";
    // Covers archives that separate names with backslashes. Both prefixes have the same length, so
    // cutting prefix.size() characters works for either: "versions/1.2.0/bin/app" loses 15 and
    // leaves "bin/app".
    const std::string back_prefix = "versions\\" + new_version + "\\";
    std::vector<std::string> members;
    for (const std::string& name : zip.names()) {
      // Directory entries are skipped, since extract creates parent directories from the file
      // paths. An empty directory in the archive is therefore not extracted.
      if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
      if (name.starts_with(prefix) || name.starts_with(back_prefix)) members.push_back(name);
    }
    if (members.empty())
      throw StageFailure(fmt::format("ZIP {} contains no files under {} — wrong layout? Expected v2 side-by-side ZIP.",
                                     zip_path.filename().string(), prefix));

    const fs::path staging = layout.staging_dir(new_version);
    const fs::path extract = layout.extract_dir(new_version);
    try {
      recreate_dir(staging);
      recreate_dir(extract);
      fs::create_directories(layout.pool());
      step(options, "partial_created");
      for (const std::string& member : members) {
        std::string rel = member.substr(prefix.size());
        // Must come before the checks, which split on "/" only; otherwise the ".." in "..\x" would
        // go unnoticed.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (rel.starts_with("/") || has_dotdot_component(rel))
          throw StageFailure(fmt::format("refusing suspicious zip path: '{}'", member));
        // Covers what the text checks cannot see, such as a link inside the staging tree that
        // leads elsewhere.
        if (!lies_inside(staging / rel, staging))
          throw StageFailure(fmt::format("refusing zip path that escapes staging dir: '{}'", member));
        const fs::path extracted = extract / rel;
        zip.extract(member, extracted);
        PoolEntry entry;
        try {
          entry = add_file_to_pool(layout.pool(), extracted);
        } catch (const std::exception& e) {
          throw StageFailure(fmt::format("pool add failed for {}: {}", rel, e.what()));
        }
        link_into_version(entry.path, staging, rel);
        // The extracted copy goes as soon as its content is in the pool and linked, so the extract
        // directory holds about one file at a time.
        fs::remove(extracted);
        step(options, "file_linked");
      }
      remove_quietly(extract);
    } catch (const StageFailure&) {
      remove_quietly(staging);
      remove_quietly(extract);
      throw;
    } catch (const std::exception& e) {
      remove_quietly(staging);
      remove_quietly(extract);
      throw StageFailure(fmt::format("write failed: {}", e.what()));
    }
    const fs::path target = swap_into_place(layout, new_version, options);
    logger()->info("staged {} into {}", new_version, target.string());
    return target;
  } catch (const StageFailure& e) {
    return Status::error(e.kind(), e.what());
  } catch (const std::exception& e) {
    // Reached, for example, when a rename in swap_into_place fails; that function removes the
    // staging directory itself only when the executable is missing.
    remove_quietly(layout.staging_dir(new_version));
    return Status::error(ErrorKind::failed, fmt::format("write failed: {}", e.what()));
  }
}

Result<fs::path> stage_via_delta(const Filemap& filemap, const std::string& files_pool_url, const fs::path& install_root,
                                 const std::string& new_version, const StagingProgress& on_progress, const Event* stop,
                                 const StagingOptions& options) {
  const SideBySideLayout layout{fs::absolute(install_root)};
  const fs::path staging = layout.staging_dir(new_version);
  try {
    check_version_name(new_version);
    remove_stale_backup(layout, new_version);
    if (layout.is_staged(new_version)) {
      logger()->info("version {} already staged at {}", new_version, layout.version_dir(new_version).string());
      return layout.version_dir(new_version);
    }
    // Lies inside the staging directory, so removing that on failure also removes partial
    // downloads. It must be gone before the swap, or it would become part of the version.
    const fs::path download_dir = staging / ".dl-tmp";
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    // Counts every entry, including those already in the pool, and done grows the same way, so
    // progress ends at total. Entries of 100 and 300 bytes report 100 of 400, then 400 of 400.
    for (const FilemapEntry& e : filemap.entries) total += static_cast<std::uint64_t>(e.size);
    try {
      fs::create_directories(layout.pool());
      recreate_dir(staging);
      step(options, "partial_created");
      for (const FilemapEntry& e : filemap.entries) {
        // Checked before each entry and also handed to fetch_blob, so a stop can act between files
        // and during a download. With a null stop this check is skipped.
        if (stop && stop->is_set()) throw StageFailure("delta staging cancelled", ErrorKind::cancelled);
        fs::path entry = pool_entry_path(layout.pool(), e.sha256);
        // Pool entries are found by digest, so content already there is linked without a download,
        // whether it came from another entry or from an earlier run that failed.
        if (!fs::exists(entry)) {
          fs::create_directories(download_dir);
          const fs::path blob = download_dir / e.sha256;
          BlobOptions blob_options = options.blob;
          blob_options.stop = stop;
          // files_pool_url must end in "/", as delta_from_json ensures. The digest is used as
          // given, not lower-cased as in DeltaInfo::file_url.
          auto fetched = fetch_blob(files_pool_url + e.sha256.substr(0, 2) + "/" + e.sha256 + ".bin", e.sha256, e.size,
                                    blob, blob_options);
          if (!fetched.ok()) {
            if (fetched.kind() == ErrorKind::cancelled) throw StageFailure("delta staging cancelled", ErrorKind::cancelled);
            throw StageFailure(fmt::format("delta fetch failed for {} ({}): {}", e.path, e.sha256, fetched.message()));
          }
          entry = add_file_to_pool_with_sha(layout.pool(), blob, e.sha256);
          fs::remove(blob);
        }
        try {
          link_into_version(entry, staging, e.path);
        } catch (const std::exception& error) {
          throw StageFailure(fmt::format("hardlink failed for {}: {}", e.path, error.what()));
        }
        step(options, "file_linked");
        done += static_cast<std::uint64_t>(e.size);
        if (on_progress) {
          // An exception from the progress callback is dropped, so a display problem does not
          // abort the staging.
          try {
            on_progress(done, total);
          } catch (...) {
          }
        }
      }
      remove_quietly(download_dir);
    } catch (const StageFailure&) {
      remove_quietly(staging);
      throw;
    } catch (const std::exception& e) {
      remove_quietly(staging);
      throw StageFailure(fmt::format("delta stage write failed: {}", e.what()));
    }
    const fs::path target = swap_into_place(layout, new_version, options);
    logger()->info("delta-staged {} into {} ({} entries, {} bytes)", new_version, target.string(), filemap.entries.size(),
                   total);
    return target;
  } catch (const StageFailure& e) {
    return Status::error(e.kind(), e.what());
  } catch (const std::exception& e) {
    remove_quietly(staging);
    return Status::error(ErrorKind::failed, fmt::format("delta stage write failed: {}", e.what()));
  }
}

Status spawn_helper(const fs::path& install_root, const std::string& new_version, std::optional<std::int64_t> pid) {
  const SideBySideLayout layout{fs::absolute(install_root)};
  std::error_code error;
  if (!fs::is_regular_file(layout.restart_helper(), error))
    return Status::error(ErrorKind::not_found,
                         fmt::format("updater helper not found at {}. This install pre-dates the side-by-side layout; "
                                     "manual reinstall required.",
                                     layout.restart_helper().string()));
  if (!layout.is_staged(new_version))
    return Status::error(ErrorKind::not_found,
                         fmt::format("target version not staged: {}", layout.real_executable(new_version).string()));
  std::vector<std::string> argv = {layout.restart_helper().string()};
  for (std::string& a : restart_helper_arguments(layout.root, new_version, pid)) argv.push_back(std::move(a));
  if (!launch_process(argv, true))
    return Status::error(ErrorKind::failed, fmt::format("could not start {}", layout.restart_helper().string()));
  logger()->info("spawned helper for {}; PID={}", new_version, pid ? std::to_string(*pid) : std::string("None"));
  return Status::success();
}

std::size_t cleanup_old_versions(const fs::path& install_root, std::size_t keep_n,
                                 const std::set<std::string>& keep_versions) {
  const SideBySideLayout layout{install_root};
  std::error_code error;
  if (!fs::is_directory(layout.versions_dir(), error)) return 0;
  struct Candidate {
    std::vector<std::int64_t> key;
    std::string name;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (const fs::directory_entry& entry : fs::directory_iterator(layout.versions_dir(), error)) {
    if (!entry.is_directory(error)) continue;
    const std::string name = entry.path().filename().string();
    std::vector<std::int64_t> key = version_sort_key(name);
    // Directories whose names do not start with a digit are left alone and take no place among the
    // newest keep_n.
    if (key.empty()) continue;
    candidates.push_back({std::move(key), name, entry.path()});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Newest first. Names are unique within one directory, so the tie-break fixes the order when
    // keys are equal, as for "1.2" and "1.2-b".
    return a.key != b.key ? a.key > b.key : a.name > b.name;
  });
  std::size_t removed = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // keep_versions adds to the newest keep_n: with 1.4, 1.3, 1.2 and 1.1, keep_n 2 and 1.1
    // listed, only 1.2 goes. Nothing here checks which version is in use, so the caller must list
    // it.
    if (i < keep_n || keep_versions.count(candidates[i].name)) continue;
    std::error_code remove_error;
    fs::remove_all(candidates[i].path, remove_error);
    // A directory that cannot be removed is logged and not counted, and the loop goes on with the
    // rest.
    if (remove_error) {
      logger()->warn("failed to remove {}: {}", candidates[i].path.string(), remove_error.message());
      continue;
    }
    logger()->info("removed old version: {}", candidates[i].path.string());
    ++removed;
  }
  return removed;
}

}  // namespace delvanook
