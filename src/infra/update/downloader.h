#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/event.h"
#include "common/status.h"
#include "infra/update/manifest.h"

// Fetches update packages named by a verified manifest. `download` resumes an interrupted
// transfer across runs with range requests, tries the package URL and its mirrors in order,
// and moves the file to its final name only once its size and SHA-256 match the manifest, so
// the destination is always the exact package or absent. `fetch_blob` fetches one small
// content-addressed file whole. Both block the calling thread; distinct destinations may be
// fetched concurrently.

namespace delvanook {

// Progress every this many bytes is saved to the state file.
inline constexpr std::uint64_t DOWNLOAD_STATE_SAVE_BYTES = 4'194'304;
// Bytes a blob may exceed its expected size by before the transfer is cut off.
inline constexpr std::uint64_t BLOB_SIZE_SLACK_BYTES = 1024;

// Where an interrupted download stands, kept as JSON beside it.
struct DownloadState {
  // The URL the partial data came from.
  std::string url;
  // Validators of that response (empty when the server sent none).
  std::string etag;
  std::string last_modified;
  // Valid bytes at the start of the partial file.
  std::uint64_t bytes_done = 0;
  // Lower-case hexadecimal SHA-256 of exactly those bytes.
  std::string sha256_partial;

  // An unreadable or malformed file reads as the empty state.
  static DownloadState load(const std::filesystem::path& path);
  // Replaces the file atomically; a failure is logged and reported as false.
  bool save(const std::filesystem::path& path) const;
};

struct DownloadOptions {
  // Time allowed to connect, and the longest time without data, per request, in seconds.
  double timeout_sec = 60.0;
  // Attempts per URL before the next mirror.
  int attempts_per_url = 3;
  // Wait after the first failed attempt, in seconds; each further wait is 1.5 times longer.
  // Only taken when the caller passes a stop event (the wait ends early when it is set).
  double backoff_first_sec = 1.0;
};

// Told the bytes done and the package size.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The partial data of `dest_path` while it downloads: "{dest_path}.part".
std::filesystem::path partial_path_for(const std::filesystem::path& dest_path);

// Downloads `artifact` to `dest_path`, keeping progress in `state_path`. A complete matching
// file at `dest_path` is returned at once. On failure the partial file and its state stay for
// the next call. Errors: kind cancelled with "stop requested" when `stop` was set, otherwise
// "all mirrors exhausted ({n} URLs); last: {error}".
Result<std::filesystem::path> download(const FullArtifact& artifact, const std::filesystem::path& dest_path,
                                       const std::filesystem::path& state_path,
                                       const DownloadProgress& on_progress = {}, const Event* stop = nullptr,
                                       const DownloadOptions& options = {});

struct BlobOptions {
  // Time allowed to connect, and the longest time without data, in seconds.
  double timeout_sec = 60.0;
  // Attempts in all.
  int max_attempts = 3;
  // Sleep after the first failed attempt, in seconds; 1.5 times longer after each further one.
  double backoff_first_sec = 1.0;
  // Ends the fetch (and any wait) early when set.
  const Event* stop = nullptr;
};

// Fetches `url` whole into "{dest}.tmp", checks size and SHA-256 while streaming, and renames
// it to `dest`. Error: "blob fetch failed after {n} attempts: {last error}" (or "bad
// expected_size {n}" at once; kind cancelled when stopped).
Result<std::filesystem::path> fetch_blob(const std::string& url, const std::string& expected_sha256,
                                         std::int64_t expected_size, const std::filesystem::path& dest,
                                         const BlobOptions& options = {});

}  // namespace delvanook
