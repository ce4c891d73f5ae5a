#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "infra/update/ed25519.h"

// The release manifest: one signed JSON document per channel and build variant naming the
// newest release, its full package and the delta file maps from older versions. Nothing in
// it is trusted before its Ed25519 signature verifies; every other artefact is trusted only
// through the SHA-256 digests it carries. Everything here is pure (or one blocking HTTP GET)
// and thread-safe.

namespace delvanook {

// Most bytes of a manifest body that are read.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;
// Prefix of the "signature" value.
inline constexpr std::string_view SIGNATURE_SCHEME = "ed25519";

// Every failure to fetch, parse, verify or validate a manifest or a file map.
class InvalidManifest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FullArtifact {
  std::string url;
  std::vector<std::string> mirrors;
  std::int64_t size = 0;
  // Lower-case hexadecimal SHA-256 of the package.
  std::string sha256;

  // `url`, then the mirrors in order, without empty entries or repeats (first one wins).
  std::vector<std::string> candidate_urls() const;
};

struct DeltaInfo {
  std::string filemap_url;
  // Lower-case hexadecimal SHA-256 of the file map.
  std::string filemap_sha256;
  std::int64_t filemap_size = 0;
  // Base address of the content pool; always ends in exactly one "/".
  std::string files_pool_url;
  // Bytes of the files that differ from the old version (for display).
  std::int64_t total_bytes = 0;

  // files_pool_url + "{first two digits}/{digest}.bin" of the lower-cased digest.
  std::string file_url(std::string_view sha256) const;
};

struct Manifest {
  std::string version;
  std::string channel;
  std::string variant;
  std::string released_at;
  std::string min_from_version = "0.0.0";
  std::int64_t rollout_percent = 100;
  FullArtifact full;
  // Keyed by the installed version a delta starts from.
  std::map<std::string, DeltaInfo> delta_from;
  // The whole parsed document.
  nlohmann::json raw;
};

struct UpdateInfo {
  Manifest manifest;
  // The installed version when the check ran.
  std::string current_version;
  // The delta from exactly `current_version`, when the manifest has one.
  std::optional<DeltaInfo> delta;
};

// The bytes a manifest's signature covers: `document` without its top-level "signature",
// keys sorted by code point at every depth, no whitespace, non-ASCII as raw UTF-8, only
// '"', '\\' and control characters escaped.
std::string manifest_signed_bytes(const nlohmann::json& document);

// True when "signature" is "ed25519:" + strict Base64 of 64 bytes that verify over the signed
// bytes under one of `keys` (tried in order).
bool verify_manifest_signature(const nlohmann::json& document, std::span<const Ed25519PublicKey> keys);
// The same with the build's trusted keys.
bool verify_manifest_signature(const nlohmann::json& document);

// Adds (or replaces) "signature" with the signature by `seed` (the release tool's side).
nlohmann::json sign_manifest(nlohmann::json document, const Ed25519Seed& seed);

// Builds the records from an already verified document. Throws InvalidManifest
// ("bad manifest body: ...").
Manifest manifest_from_json(const nlohmann::json& document);

// A served body (already fetched): cut at MAX_MANIFEST_BYTES, parsed, verified under `keys`,
// then interpreted. Throws InvalidManifest with the message of the failing step.
Manifest parse_manifest(std::string_view body, std::span<const Ed25519PublicKey> keys);

// GET `url` (User-Agent UPDATER_USER_AGENT) and parse_manifest under `keys`. The error message
// is one of "fetch failed: ...", "HTTP {status} from {url}", "bad json: ...",
// "manifest root must be an object", "signature verification failed", "bad manifest body: ...".
Result<Manifest> fetch_manifest(const std::string& url, double timeout_sec,
                                std::span<const Ed25519PublicKey> keys);
// The same with a 10 s time-out and the build's trusted keys.
Result<Manifest> fetch_manifest(const std::string& url, double timeout_sec = 10.0);

// A version text as a sortable sequence: the numeric parts, then (pre-release rank, number)
// with rank -1 unknown, 0 alpha, 1 beta, 2 rc/pre, 99 a release.
std::vector<std::int64_t> parse_version(std::string_view version);
// -1, 0 or 1; "1.0" equals "1.0.0".
int compare_versions(std::string_view a, std::string_view b);

// Whether an installation falls into the first `percent` of 100 buckets for `version`
// (SHA-256 of "{install_id}|{version}"), the same answer on every check of one release.
bool rollout_bucket_passes(std::string_view install_id, std::string_view version, std::int64_t percent);

// The update the manifest offers to this installation, or absent (other channel or variant,
// not newer, installed version below min_from_version, outside the rollout share).
std::optional<UpdateInfo> pick_update(const Manifest& manifest, const std::string& current_version,
                                      const std::string& current_variant, const std::string& current_channel,
                                      const std::string& install_id);

}  // namespace delvanook
