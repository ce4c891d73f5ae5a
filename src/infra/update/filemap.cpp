/*
 * Reads, checks and builds the list of files that make up one release. A download passes through
 * fetch_filemap, parse_filemap and filemap_from_json, each calling the next, so size and SHA-256
 * are compared before the JSON parser sees a byte, and fields and paths come last. Field errors
 * travel as BodyError and leave as InvalidManifest, which fetch_filemap turns into a Status.
 * filemap_for_folder works the other way, from a directory tree to a Filemap that to_json can
 * write out.
 */
#include "infra/update/filemap.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/sha256.h"
#include "common/text.h"
#include "infra/net/http_client.h"
#include "infra/update/manifest.h"

namespace delvanook {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reading a little past the expected size lets a slightly long body show its real length: with
// 1000 expected, a body of 1500 bytes is reported as "got 1500, want 1000".
constexpr std::int64_t BODY_SLACK_BYTES = 1024;

struct BodyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result refers into `obj`, which must outlive it. The message is only the quoted key;
// filemap_from_json puts the context in front.
const json& require(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw BodyError(fmt::format("'{}'", key));
  return *it;
}

std::string text_of(const json& v, const char* key) {
  if (!v.is_string()) throw BodyError(fmt::format("'{}' must be text", key));
  return v.get<std::string>();
}

// Takes integers from 0 to INT64_MAX; 5.0 is refused as a float. An unsigned value above INT64_MAX
// also reaches the second test, but converts to a negative number there and is refused.
std::int64_t size_of(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  throw BodyError("'size' must be a non-negative integer");
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string checked_filemap_path(std::string_view raw) {
  std::string path(raw);
  // Must come before the checks: otherwise "a\..\b" would pass as one component with no ".." in
  // it.
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto invalid = [&] { return InvalidManifest(fmt::format("invalid filemap path: '{}'", std::string(raw))); };
  if (path.empty() || path.front() == '/') throw invalid();
  if (std::any_of(path.begin(), path.end(), [](char c) { return c == ':' || static_cast<unsigned char>(c) < 0x20; }))
    throw invalid();
  std::size_t start = 0;
  while (start <= path.size()) {
    // For the last component find gives npos, which min cuts to the length, so `start` ends one
    // past it and the loop stops. "bin/a.dll" gives "bin" (0 to 3), then "a.dll" (4 to 9), then
    // start is 10. Only a whole component equal to ".." is refused, so "a..b" passes.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = std::string_view(path).substr(start, slash - start);
    if (part == "..") throw InvalidManifest(fmt::format("path traversal in filemap: '{}'", std::string(raw)));
    start = slash + 1;
  }
  return path;
}

std::int64_t Filemap::total_bytes() const {
  std::int64_t total = 0;
  for (const FilemapEntry& e : entries) total += e.size;
  return total;
}

nlohmann::ordered_json Filemap::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  // Set before the loop so that a map without entries still writes an empty list rather than no
  // key.
  out["entries"] = nlohmann::ordered_json::array();
  for (const FilemapEntry& e : entries) {
    nlohmann::ordered_json entry;
    entry["path"] = e.path;
    entry["sha256"] = e.sha256;
    entry["size"] = e.size;
    out["entries"].push_back(std::move(entry));
  }
  return out;
}

Filemap filemap_from_json(const json& document) {
  Filemap map;
  std::vector<std::string> raw_paths;
  try {
    map.version = text_of(require(document, "version"), "version");
    const json& entries = require(document, "entries");
    if (!entries.is_array()) throw BodyError("'entries' must be a list");
    for (const json& e : entries) {
      try {
        if (!e.is_object()) throw BodyError("must be an object");
        FilemapEntry entry;
        entry.path = text_of(require(e, "path"), "path");
        // is_sha256_hex accepts both cases, so this lowering is what keeps the stored digests
        // lower-case.
        entry.sha256 = text::to_lower_ascii(text_of(require(e, "sha256"), "sha256"));
        if (!is_sha256_hex(entry.sha256)) throw BodyError("'sha256' must be 64 hexadecimal digits");
        entry.size = size_of(require(e, "size"));
        map.entries.push_back(std::move(entry));
      } catch (const BodyError& inner) {
        // Thrown inside the outer try, so the handler below adds its own prefix: an entry without
        // a size ends as "bad filemap body: bad filemap entry: 'size'".
        throw BodyError(fmt::format("bad filemap entry: {}", inner.what()));
      }
    }
  } catch (const BodyError& e) {
    throw InvalidManifest(fmt::format("bad filemap body: {}", e.what()));
  }
  if (map.entries.empty()) throw InvalidManifest("filemap has no entries");
  // Runs outside the try, so path failures keep their own message. The normalised path replaces
  // the one read.
  for (FilemapEntry& entry : map.entries) entry.path = checked_filemap_path(entry.path);
  return map;
}

Filemap parse_filemap(std::string_view body, const std::string& expected_sha256, std::int64_t expected_size) {
  if (static_cast<std::int64_t>(body.size()) != expected_size)
    throw InvalidManifest(fmt::format("filemap size mismatch: got {}, want {}", body.size(), expected_size));
  const std::string got = sha256_hex(body), want = text::to_lower_ascii(expected_sha256);
  if (got != want) throw InvalidManifest(fmt::format("filemap sha256 mismatch: got {}, want {}", got, want));
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& e) {
    throw InvalidManifest(fmt::format("bad filemap JSON: {}", e.what()));
  }
  // json::parse accepts any JSON value at the root, such as a list or a number.
  if (!document.is_object()) throw InvalidManifest("filemap root must be an object");
  return filemap_from_json(document);
}

Result<Filemap> fetch_filemap(const std::string& url, const std::string& expected_sha256, std::int64_t expected_size,
                              double timeout_sec) {
  // Bounding the size first keeps the sum for `limit` positive and free of overflow.
  if (expected_size <= 0 || expected_size > MAX_FILEMAP_BYTES)
    return Status::error(ErrorKind::invalid_argument, fmt::format("filemap size {} out of range", expected_size));
  HttpRequest request;
  request.url = url;
  request.user_agent = UPDATER_USER_AGENT;
  request.connect_timeout_sec = timeout_sec;
  request.stall_timeout_sec = timeout_sec;
  const std::size_t limit = static_cast<std::size_t>(expected_size + BODY_SLACK_BYTES);
  std::string body;
  bool cut = false;
  HttpResponse response = http_request(request, [&](std::string_view chunk) {
    // `body` never grows past `limit`, so this cannot wrap. With a limit of 2024 and 2000 bytes
    // held, a chunk of 100 adds 24 and stops the transfer.
    const std::size_t room = limit - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() >= room) cut = true;
    return !cut;
  });
  if (response.status != 0 && response.status != 200)
    return Status::error(ErrorKind::network, fmt::format("HTTP {} fetching filemap", response.status));
  // A transfer stopped by the callback may count as failed; `cut` lets it through so that
  // parse_filemap reports the size mismatch instead.
  if (!response.ok && !cut) return Status::error(ErrorKind::network, fmt::format("filemap fetch failed: {}", response.error));
  try {
    return parse_filemap(body, expected_sha256, expected_size);
  } catch (const InvalidManifest& e) {
    return Status::error(ErrorKind::failed, e.what());
  }
}

Filemap filemap_for_folder(const fs::path& folder, const std::string& version) {
  Filemap map;
  map.version = version;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    FilemapEntry entry;
    entry.path = fs::relative(item.path(), folder).generic_string();
    entry.sha256 = sha256_file_hex(item.path());
    entry.size = static_cast<std::int64_t>(item.file_size());
    map.entries.push_back(std::move(entry));
  }
  // Directory iteration has no fixed order; sorting gives the same map for the same tree.
  std::sort(map.entries.begin(), map.entries.end(),
            [](const FilemapEntry& a, const FilemapEntry& b) { return a.path < b.path; });
  return map;
}

}  // namespace delvanook
