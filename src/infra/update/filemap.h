#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

// The delta file map: every file of one release with its SHA-256 and size, so that an
// installation fetches only the files its content pool lacks. Its own digest and size come
// from the signed manifest. Pure functions and one blocking GET; thread-safe.

namespace delvanook {

// Largest file map accepted, in bytes.
inline constexpr std::int64_t MAX_FILEMAP_BYTES = 16'777'216;

struct FilemapEntry {
  // Relative to the version directory, "/" separators, checked to stay inside it.
  std::string path;
  // Lower-case hexadecimal SHA-256 of the file.
  std::string sha256;
  std::int64_t size = 0;
};

struct Filemap {
  std::string version;
  std::vector<FilemapEntry> entries;

  std::int64_t total_bytes() const;
  // {"version": ..., "entries": [{"path", "sha256", "size"}, ...]} in that order.
  nlohmann::ordered_json to_json() const;
};

// A file map path made safe to join to a version directory: "\" read as "/". Throws
// InvalidManifest "invalid filemap path: '{path}'" for an empty or absolute path, a drive or
// stream name (":") or a control character, and "path traversal in filemap: '{path}'" for a
// ".." component.
std::string checked_filemap_path(std::string_view path);

// True for 64 hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// Builds the map from a parsed document. Throws InvalidManifest ("bad filemap body: ...",
// "filemap has no entries", or a path failure above).
Filemap filemap_from_json(const nlohmann::json& document);

// Checks a fetched body against the expected size and digest, then parses it. Throws
// InvalidManifest with the messages of fetch_filemap.
Filemap parse_filemap(std::string_view body, const std::string& expected_sha256, std::int64_t expected_size);

// GET `url` (reading at most expected_size + 1024 bytes) and parse_filemap. Error messages:
// "filemap size {n} out of range" (before any request), "HTTP {status} fetching filemap",
// "filemap fetch failed: ...", "filemap size mismatch: got {a}, want {b}", "filemap sha256
// mismatch: got {a}, want {b}", "bad filemap JSON: ...", "filemap root must be an object", ...
Result<Filemap> fetch_filemap(const std::string& url, const std::string& expected_sha256, std::int64_t expected_size,
                              double timeout_sec = 10.0);

// The map of every regular file under `folder` (sorted by path). Throws on file errors.
Filemap filemap_for_folder(const std::filesystem::path& folder, const std::string& version);

}  // namespace delvanook
