/*
 * Keeps files in a pool named by their SHA-256 and builds version directories out of hard links to
 * them. fetch_missing_into_pool downloads what the pool lacks, then link_filemap_into gives each
 * listed file its place under a version root. The link count serves as the reference count: an
 * entry with a single link is linked from no version, and gc_orphan_entries deletes it. Collection
 * must therefore not run between fetching and linking, when new entries still have one link.
 */
#include "infra/update/content_pool.h"

#include <stdexcept>
#include <system_error>


#include <fmt/format.h>

#include "common/logging.h"
#include "common/sha256.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("updater"); }

std::uintmax_t link_count(const fs::path& path, std::error_code& error) { return fs::hard_link_count(path, error); }

}  // namespace

fs::path pool_dir(const fs::path& install_root) { return install_root / "pool"; }

fs::path pool_entry_path(const fs::path& pool, std::string_view sha256) {
  // Lower case makes both spellings of a digest lead to one entry; a digest starting with "ab"
  // goes into the pool's "ab" directory.
  const std::string digest = text::to_lower_ascii(sha256);
  if (!is_sha256_hex(digest)) throw std::invalid_argument(fmt::format("bad sha: '{}'", std::string(sha256)));
  return pool / digest.substr(0, 2) / (digest + ".bin");
}

PoolEntry add_file_to_pool(const fs::path& pool, const fs::path& source) {
  const std::string digest = sha256_file_hex(source);
  return PoolEntry{digest, add_file_to_pool_with_sha(pool, source, digest)};
}

// The caller vouches for the digest: `source` is not hashed here, and an existing entry is
// returned without a look at its content.
fs::path add_file_to_pool_with_sha(const fs::path& pool, const fs::path& source, std::string_view sha256) {
  const fs::path entry = pool_entry_path(pool, sha256);
  if (fs::exists(entry)) return entry;
  fs::create_directories(entry.parent_path());
  // Copied beside the entry and then renamed, so a half-written copy does not carry the entry's
  // name.
  const fs::path temp = entry.string() + ".tmp";
  try {
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
    fs::rename(temp, entry);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  return entry;
}

fs::path link_into_version(const fs::path& entry, const fs::path& version_root, std::string_view relative_path) {
  const fs::path dest = version_root / checked_filemap_path(relative_path);
  fs::create_directories(dest.parent_path());
  std::error_code error;
  // Already a link to this very entry, so a repeated run leaves it alone.
  if (fs::exists(dest, error) && fs::equivalent(dest, entry, error)) return dest;
  // A hard link cannot be created over an existing file, so a different one is removed first.
  fs::remove(dest, error);
  fs::create_hard_link(entry, dest, error);
  // Hard links fail across file systems, for example. A copy adds no link to the entry, which can
  // then be collected while the version keeps its own copy.
  if (error) {
    logger()->warn("hardlink {} -> {} failed ({}); falling back to copy", entry.string(), dest.string(), error.message());
    fs::copy_file(entry, dest, fs::copy_options::overwrite_existing);
  }
  return dest;
}

std::size_t gc_orphan_entries(const fs::path& pool) {
  std::error_code error;
  if (!fs::is_directory(pool, error)) return 0;
  std::size_t removed = 0;
  for (const auto& prefix : fs::directory_iterator(pool, error)) {
    if (!prefix.is_directory(error)) continue;
    for (const auto& item : fs::directory_iterator(prefix.path(), error)) {
      std::error_code item_error;
      const std::uintmax_t links = link_count(item.path(), item_error);
      // One link means only the pool's own name is left. Leftover ".tmp" files qualify too.
      if (!item_error && links <= 1) fs::remove(item.path(), item_error);
      if (item_error) {
        logger()->warn("gc: failed to inspect/delete {}: {}", item.path().string(), item_error.message());
      } else if (links <= 1) {
        ++removed;
      }
    }
    std::error_code ignored;
    if (fs::is_empty(prefix.path(), ignored)) fs::remove(prefix.path(), ignored);
  }
  return removed;
}

PoolStats pool_stats(const fs::path& pool) {
  PoolStats stats;
  std::error_code error;
  if (!fs::is_directory(pool, error)) return stats;
  for (const auto& item : fs::recursive_directory_iterator(pool, error)) {
    if (!item.is_regular_file(error)) continue;
    ++stats.entries;
    stats.bytes += item.file_size(error);
    if (link_count(item.path(), error) <= 1) ++stats.orphans;
  }
  return stats;
}

Result<std::uint64_t> fetch_missing_into_pool(const Filemap& filemap, const DeltaInfo& delta, const fs::path& pool,
                                              const fs::path& download_dir, const PoolProgress& on_progress,
                                              const BlobOptions& blob_options) {
  const std::uint64_t total = static_cast<std::uint64_t>(filemap.total_bytes());
  std::uint64_t done = 0, fetched = 0;
  std::error_code ignored;
  // The directory is emptied before and after, so it must hold nothing but these downloads.
  fs::remove_all(download_dir, ignored);
  Result<std::uint64_t> result = std::uint64_t{0};
  try {
    fs::create_directories(pool);
    fs::create_directories(download_dir);
    for (const FilemapEntry& entry : filemap.entries) {
      if (blob_options.stop && blob_options.stop->is_set()) {
        result = Status::error(ErrorKind::cancelled, "stop requested");
        break;
      }
      if (!fs::exists(pool_entry_path(pool, entry.sha256))) {
        const fs::path temp = download_dir / entry.sha256;
        auto blob = fetch_blob(delta.file_url(entry.sha256), entry.sha256, entry.size, temp, blob_options);
        if (!blob) {
          result = blob.kind() == ErrorKind::cancelled
                       ? blob.status()
                       : Status::error(blob.kind(), fmt::format("delta fetch failed for {} ({}): {}", entry.path,
                                                                entry.sha256, blob.message()));
          break;
        }
        // Entries added before a later failure stay in the pool, so a retry does not fetch them
        // again.
        add_file_to_pool_with_sha(pool, temp, entry.sha256);
        fs::remove(temp);
        fetched += static_cast<std::uint64_t>(entry.size);
      }
      // `done` also counts entries already pooled, while `fetched` does not: with 10 bytes present
      // and 20 downloaded, they end at 30 and 20. A digest listed twice is downloaded once.
      done += static_cast<std::uint64_t>(entry.size);
      if (on_progress) {
        // An exception from the progress callback is dropped and does not end the fetch.
        try {
          on_progress(done, total);
        } catch (...) {
        }
      }
    }
    if (result.ok()) result = fetched;
  } catch (const std::exception& e) {
    result = Status::error(ErrorKind::io, fmt::format("delta stage write failed: {}", e.what()));
  }
  fs::remove_all(download_dir, ignored);
  return result;
}

// Stops at the first failure and leaves the links made so far in place; the pool must already hold
// each listed digest.
Status link_filemap_into(const Filemap& filemap, const fs::path& pool, const fs::path& version_root) {
  for (const FilemapEntry& entry : filemap.entries) {
    try {
      const fs::path source = pool_entry_path(pool, entry.sha256);
      if (!fs::exists(source)) throw std::runtime_error("not in the pool");
      link_into_version(source, version_root, entry.path);
    } catch (const std::exception& e) {
      return Status::error(ErrorKind::io, fmt::format("hardlink failed for {}: {}", entry.path, e.what()));
    }
  }
  return Status::success();
}

}  // namespace delvanook
