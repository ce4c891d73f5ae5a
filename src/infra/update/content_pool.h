#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/event.h"
#include "common/status.h"
#include "infra/update/downloader.h"
#include "infra/update/filemap.h"
#include "infra/update/manifest.h"

// The content pool: one file per distinct content, named by its SHA-256
// ("pool/{first two digits}/{sha256}.bin" under the install root), and version directories
// made of hard links into it, so that byte-identical files cost their space once and a delta
// update fetches only the files the pool lacks. Functions throw std::filesystem_error (or
// std::invalid_argument for a malformed digest) unless they say otherwise. Distinct entries
// may be worked on concurrently; nothing here locks.

namespace delvanook {

struct PoolStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  // Entries no version directory links to.
  std::uint64_t orphans = 0;
};

std::filesystem::path pool_dir(const std::filesystem::path& install_root);

// pool/{d[0:2]}/{d}.bin of the lower-cased digest. Throws std::invalid_argument
// ("bad sha: '{digest}'") unless the digest is 64 hexadecimal digits.
std::filesystem::path pool_entry_path(const std::filesystem::path& pool, std::string_view sha256);

struct PoolEntry {
  std::string sha256;
  std::filesystem::path path;
};
// Hashes `source` and adds it.
PoolEntry add_file_to_pool(const std::filesystem::path& pool, const std::filesystem::path& source);
// Adds `source` under a digest the caller has verified; an existing entry is kept untouched.
// The copy goes to "{entry}.tmp" and is renamed into place.
std::filesystem::path add_file_to_pool_with_sha(const std::filesystem::path& pool,
                                                const std::filesystem::path& source, std::string_view sha256);

// Hard-links `entry` to version_root/relative_path (a checked file map path), replacing any
// other file there; falls back to a copy where hard links are impossible.
std::filesystem::path link_into_version(const std::filesystem::path& entry, const std::filesystem::path& version_root,
                                        std::string_view relative_path);

// Removes entries with no other link and then empty prefix directories; returns how many
// entries went. Errors are logged and skipped.
std::size_t gc_orphan_entries(const std::filesystem::path& pool);

PoolStats pool_stats(const std::filesystem::path& pool);

// Told the bytes of the file map accounted for so far and its total.
using PoolProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Fetches every file of `filemap` the pool lacks from the delta's pool URL, each checked
// against the map's size and digest, via `download_dir` (created and emptied; removed at the
// end). Returns the bytes fetched. Errors: "delta fetch failed for {path} ({digest}): {error}",
// kind cancelled when `blob_options.stop` is set.
Result<std::uint64_t> fetch_missing_into_pool(const Filemap& filemap, const DeltaInfo& delta,
                                              const std::filesystem::path& pool,
                                              const std::filesystem::path& download_dir,
                                              const PoolProgress& on_progress = {},
                                              const BlobOptions& blob_options = {});

// Links every file of `filemap` from the pool into `version_root`. Error: "hardlink failed
// for {path}: {error}" (also when the pool lacks an entry).
Status link_filemap_into(const Filemap& filemap, const std::filesystem::path& pool,
                         const std::filesystem::path& version_root);

}  // namespace delvanook
