#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/status.h"

// A model-hub client that fetches repository snapshots and single files into the hub cache
// layout: "models--{owner}--{name}/" holding "blobs/" (content, named by the blob id; a
// transfer in progress ends in ".incomplete"), "snapshots/{commit}/" (the repository's
// files as relative links into blobs, or copies where links are not possible) and
// "refs/{revision}" (the commit). Every fetched file is checked against the listing's size
// and, for the hub's large files, its SHA-256 before it takes its blob name. A ref is written
// only after every file of its snapshot is in place, together with "verified/{commit}.json",
// the sizes of those files, so that a damaged snapshot can be told offline.

namespace delvanook {

inline constexpr const char* DEFAULT_HUB_BASE_URL = "https://huggingface.co";

// A failed hub operation; the kind is the transfer's (network, not_found for HTTP 404,
// cancelled, io) for request failures, invalid_argument for unsafe names, not_found for a
// file the repository does not have, failed for a malformed listing.
class HubError : public StatusError {
 public:
  using StatusError::StatusError;
};

struct HubOptions {
  // Hub address without a trailing slash.
  std::string base_url = DEFAULT_HUB_BASE_URL;
  // Connect and stall time-out of each request, in seconds.
  double timeout_sec = 10.0;
  // User-Agent of hub requests.
  std::string user_agent = "DelvaNook/1.0";
  // Branch, tag or commit to fetch.
  std::string revision = "main";
  // Ends transfers early when set.
  const std::atomic<bool>* stop = nullptr;
};

// Progress of one file of a hub download.
struct HubFileProgress {
  // Path of the file inside the repository.
  std::string file;
  // Position of the file (0-based) and how many files the download fetches.
  int index = 0;
  int count = 0;
  // Bytes received in this run, and the file's size when known.
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> size;
  // True once the file is in place (fetched now or found in the cache).
  bool done = false;
};
using HubProgress = std::function<void(const HubFileProgress&)>;

// "models--owner--name" for "owner/name". Throws HubError for an unsafe id.
std::string hub_repo_folder_name(const std::string& repo_id);

// Complete snapshot folders of `repo_id` in `cache_dir`, by name: those named by a ref whose
// files still have their recorded sizes (a snapshot of an earlier version, without record,
// is checked once by following its links and hashing its large blobs). A broken one is
// logged and left out. Empty when there are none or the folder cannot be read.
std::vector<std::filesystem::path> hub_complete_snapshots(const std::filesystem::path& cache_dir,
                                                          const std::string& repo_id);

// Bytes of the regular files below `folder`, links followed. Throws filesystem_error.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Removes "*.incomplete" blobs of `repo_id` in `cache_dir`; returns how many.
int remove_incomplete_blobs(const std::filesystem::path& cache_dir, const std::string& repo_id);

// Not thread-safe for the same repository and cache; distinct repositories may be fetched
// concurrently from separate instances.
class HubClient {
 public:
  explicit HubClient(HubOptions options);

  // Fetches every file of the repository (only those matching one of `allow_patterns` when
  // not empty) and returns the snapshot folder. Files already in the cache are not fetched
  // again. Throws HubError naming the failure.
  std::filesystem::path snapshot_download(const std::string& repo_id,
                                          const std::filesystem::path& cache_dir,
                                          const std::vector<std::string>& allow_patterns = {},
                                          const HubProgress& progress = {});

  // Fetches one file (a '/'-separated path inside the repository) and returns its path in
  // the snapshot folder. Throws HubError.
  std::filesystem::path file_download(const std::string& repo_id, const std::string& filename,
                                      const std::filesystem::path& cache_dir,
                                      const HubProgress& progress = {});

 private:
  struct RepoFile {
    std::string name;
    std::string blob;
    std::optional<std::uint64_t> size;
    // SHA-256 of the content (lower case) for the hub's large files; empty for the others.
    std::string sha256;
  };
  struct RepoInfo {
    std::string commit;
    std::vector<RepoFile> files;
  };

  RepoInfo _fetch_info(const std::string& repo_id);
  std::filesystem::path _fetch_file(const std::string& repo_id, const std::string& commit,
                                    const RepoFile& file, const std::filesystem::path& repo_dir,
                                    int index, int count, const HubProgress& progress);
  void _write_ref(const std::filesystem::path& repo_dir, const std::string& commit,
                  const std::vector<RepoFile>& files);

  HubOptions options_;
};

}  // namespace delvanook
