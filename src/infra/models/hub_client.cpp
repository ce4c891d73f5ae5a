/*
 * Fetches repository files from a model hub into a local cache and later tells, without the
 * network, which cached snapshots are still whole. A download first asks for the listing of the
 * revision, which fixes the commit, then stores each wanted file as a blob and links it into that
 * commit's snapshot folder. A snapshot download ends by writing the record of sizes and then the
 * ref; the offline scan walks the other way, from refs to commits to records. Repository ids,
 * commits, file names and blob ids are checked before they become parts of a path, and later steps
 * rely on that.
 */
#include "infra/models/hub_client.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/sha256.h"
#include "common/text.h"
#include "infra/models/safe_names.h"
#include "infra/net/http_client.h"

namespace delvanook {
namespace fs = std::filesystem;

namespace {

// 16u << 20 is 16,777,216 bytes. The listing is held in memory as one string, so its size needs a
// bound.
constexpr std::uint64_t MAX_INFO_BYTES = 16u << 20;

// Percent-encodes byte by byte but keeps '/', so a repository path stays a path. A space (0x20)
// becomes "%20": c >> 4 picks '2' and c & 15 picks '0'. The loop variable is unsigned because a
// negative char would be invalid for isalnum and would index outside HEX.
std::string url_encode_path(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Appends the '/'-separated parts one at a time, so the result uses the platform's own separators.
// For "a/b.bin" the first pass appends "a" and sets start to 2, the second finds no slash and
// appends "b.bin". A ".." part would be appended as it stands, so `relative` must have passed
// is_safe_relative_path before.
fs::path join_relative(const fs::path& base, const std::string& relative) {
  fs::path out = base;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    out /= relative.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Accepts lower-case digits alone; a digest in upper case has to be lowered first, as _fetch_info
// does.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// The record of a snapshot's verified files: "{repo}/verified/{commit}.json".
fs::path record_path(const fs::path& repo_dir, const std::string& commit) {
  return repo_dir / "verified" / (commit + ".json");
}

// Why the cached `path` differs from `size` and `sha256` (either may be unknown), or empty
// when it matches what is known.
std::string cache_mismatch(const fs::path& path, std::optional<std::uint64_t> size, const std::string& sha256) {
  std::error_code error;
  // is_regular_file follows links, so a snapshot link whose blob is gone is reported here as
  // missing.
  if (!fs::is_regular_file(path, error)) return "missing or not a file";
  const std::uint64_t found = fs::file_size(path, error);
  if (error) return error.message();
  // The size is compared before the hash, so a truncated file is found without reading its
  // content.
  if (size && found != *size) return fmt::format("expected {} bytes, found {}", *size, found);
  if (!sha256.empty()) {
    const std::string actual = sha256_file_hex(path);
    if (actual != sha256) return fmt::format("SHA-256 expected {}, found {}", sha256, actual);
  }
  return {};
}

// Checks a snapshot against its record of verified sizes (cheap: no reading). A snapshot
// without a record was written by an earlier version that checked nothing: each entry must
// lead to a file, and a blob named by a SHA-256 (the hub's large files) must hash to its name.
// Such a snapshot gets its record once it passes, so the hashing happens once. Returns why
// the snapshot is broken, or empty.
std::string snapshot_fault(const fs::path& repo_dir, const std::string& commit) {
  const fs::path snapshot = repo_dir / "snapshots" / commit;
  const fs::path record = record_path(repo_dir, commit);
  std::error_code error;
  if (fs::exists(record, error)) {
    // With exceptions switched off, malformed JSON gives a discarded value, which the next test
    // turns into a fault.
    nlohmann::json json = nlohmann::json::parse(read_file(record), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("files") || !json["files"].is_object())
      return "unreadable record " + record.string();
    for (const auto& [name, size] : json["files"].items()) {
      // Names in the record are joined to the snapshot path, so they pass the same check as names
      // from the hub.
      if (!is_safe_relative_path(name) || !size.is_number_unsigned()) return "unreadable record " + record.string();
      const std::string fault = cache_mismatch(join_relative(snapshot, name), size.get<std::uint64_t>(), {});
      if (!fault.empty()) return name + ": " + fault;
    }
    return {};
  }
  nlohmann::json files = nlohmann::json::object();
  for (auto it = fs::recursive_directory_iterator(snapshot); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& entry = it->path();
    // Real folders are passed over because the iterator descends into them. A link to a folder is
    // not descended into; it goes on to the check below and fails there as not a file.
    if (fs::is_directory(entry, error) && !fs::is_symlink(entry, error)) continue;
    const std::string name = entry.lexically_relative(snapshot).generic_string();
    std::string sha256;
    if (fs::is_symlink(entry, error)) {
      // The last part of the link target is the blob id, as in "../../blobs/{id}". When it is not
      // a SHA-256, or the entry is a plain copy, the hash stays unknown and the entry merely has
      // to be a file.
      const std::string target = fs::read_symlink(entry, error).filename().string();
      if (is_sha256_hex(target)) sha256 = target;
    }
    const std::string fault = cache_mismatch(entry, std::nullopt, sha256);
    if (!fault.empty()) return name + ": " + fault;
    files[name] = fs::file_size(entry);
  }
  // A record that cannot be written does not make the snapshot broken; the next scan simply
  // repeats the full check.
  try {
    nlohmann::json json;
    json["files"] = files;
    atomic_write_file(record, json.dump());
  } catch (const std::exception& e) {
    get_logger("model_downloader")->debug("Cannot record the checked files of {}: {}", snapshot.string(), e.what());
  }
  return {};
}

}  // namespace

std::string hub_repo_folder_name(const std::string& repo_id) {
  // The result is used as a folder name below the cache, so the id is checked before anything is
  // built from it.
  if (!is_safe_repo_id(repo_id))
    throw HubError(fmt::format("unsafe repository id '{}'", repo_id), ErrorKind::invalid_argument);
  std::string name = "models--" + repo_id;
  size_t slash = name.find('/');
  if (slash != std::string::npos) name.replace(slash, 1, "--");
  return name;
}

std::vector<fs::path> hub_complete_snapshots(const fs::path& cache_dir, const std::string& repo_id) {
  std::vector<fs::path> out;
  try {
    const fs::path repo_dir = cache_dir / hub_repo_folder_name(repo_id);
    const fs::path refs = repo_dir / "refs";
    if (!fs::is_directory(refs)) return out;
    // Several refs may name the same commit. The set checks such a commit once and also gives the
    // result its order by name.
    std::set<std::string> commits;
    // The walk is recursive because a revision may contain '/': _write_ref stores "a/b" as file
    // "b" in folder "refs/a".
    for (const auto& entry : fs::recursive_directory_iterator(refs)) {
      if (!entry.is_regular_file()) continue;
      std::string commit(text::trim_ascii(read_file(entry.path())));
      // The content of a ref becomes part of a path, so text that is not a plain file name is
      // skipped.
      if (is_safe_file_name(commit)) commits.insert(commit);
    }
    for (const std::string& commit : commits) {
      fs::path snapshot = repo_dir / "snapshots" / commit;
      if (!fs::is_directory(snapshot)) continue;
      const std::string fault = snapshot_fault(repo_dir, commit);
      if (fault.empty()) {
        out.push_back(snapshot);
      } else {
        get_logger("model_downloader")->warn("Hub cache of {} is incomplete ({}): {}", repo_id, snapshot.string(), fault);
      }
    }
  } catch (const std::exception& e) {
    get_logger("model_downloader")->debug("Cannot scan hub cache for {}: {}", repo_id, e.what());
    // After a failed scan the caller gets an empty list, not the part that was found before the
    // error.
    out.clear();
  }
  return out;
}

// Links to files count with the size of their blob, so a snapshot made of links does not come out
// as zero.
std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Must not run while a transfer of the same repository is under way, since running transfers write
// to files with this ending. File system errors are swallowed and lower the count at most, but an
// unsafe repository id still throws.
int remove_incomplete_blobs(const fs::path& cache_dir, const std::string& repo_id) {
  int removed = 0;
  std::error_code error;
  const fs::path blobs = cache_dir / hub_repo_folder_name(repo_id) / "blobs";
  if (!fs::is_directory(blobs, error)) return 0;
  for (const auto& entry : fs::directory_iterator(blobs, error)) {
    if (entry.path().extension() == ".incomplete" && fs::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

// The request addresses add their own '/', so trailing slashes are cut off here, repeated ones
// included.
HubClient::HubClient(HubOptions options) : options_(std::move(options)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

// Turns the hub's listing into commit, file names, blob ids, sizes and hashes. One unusable entry
// rejects the whole listing, so the callers can build paths from the result without checking it
// again.
HubClient::RepoInfo HubClient::_fetch_info(const std::string& repo_id) {
  if (!is_safe_repo_id(repo_id))
    throw HubError(fmt::format("unsafe repository id '{}'", repo_id), ErrorKind::invalid_argument);
  HttpRequest request;
  request.url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", options_.base_url,
                            url_encode_path(repo_id), url_encode_path(options_.revision));
  request.user_agent = options_.user_agent;
  request.connect_timeout_sec = options_.timeout_sec;
  request.stall_timeout_sec = options_.timeout_sec;
  request.max_body_bytes = MAX_INFO_BYTES;
  request.stop = options_.stop;
  std::string body;
  HttpResponse response = http_get_string(request, body);
  if (!response.ok) throw HubError(fmt::format("{}: {}", request.url, response.error), response.kind);

  RepoInfo info;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    throw HubError(fmt::format("unreadable repository listing of {}: {}", repo_id, e.what()));
  }
  if (!json.is_object() || !json.contains("sha") || !json["sha"].is_string()) {
    throw HubError(fmt::format("repository listing of {} has no commit", repo_id));
  }
  info.commit = json["sha"].get<std::string>();
  if (!is_safe_file_name(info.commit)) {
    throw HubError(fmt::format("unsafe commit '{}' in the listing of {}", info.commit, repo_id));
  }
  // An absent "siblings" entry gives an empty file list, which the callers later report as
  // not_found; an entry of another type is a malformed listing.
  const auto siblings = json.value("siblings", nlohmann::json::array());
  if (!siblings.is_array()) throw HubError(fmt::format("repository listing of {} has no file list", repo_id));
  for (const auto& sibling : siblings) {
    if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string()) {
      throw HubError(fmt::format("malformed file entry in the listing of {}", repo_id));
    }
    RepoFile file;
    file.name = sibling["rfilename"].get<std::string>();
    if (!is_safe_relative_path(file.name)) {
      throw HubError(fmt::format("unsafe file name '{}' in the listing of {}", file.name, repo_id));
    }
    const auto lfs = sibling.find("lfs");
    if (lfs != sibling.end() && lfs->is_object() && lfs->contains("sha256") && (*lfs)["sha256"].is_string()) {
      // For a large file the SHA-256 serves as both blob id and expected hash. The id keeps the
      // hub's spelling, while the hash is lowered for is_sha256_hex and the later comparison.
      file.blob = (*lfs)["sha256"].get<std::string>();
      file.sha256 = text::to_lower_ascii(file.blob);
      if (!is_sha256_hex(file.sha256)) {
        throw HubError(fmt::format("malformed SHA-256 '{}' for '{}' in the listing of {}", file.blob, file.name, repo_id));
      }
      if ((*lfs).contains("size") && (*lfs)["size"].is_number_unsigned()) file.size = (*lfs)["size"].get<std::uint64_t>();
    } else if (sibling.contains("blobId") && sibling["blobId"].is_string()) {
      file.blob = sibling["blobId"].get<std::string>();
    }
    // The general size fills in when the "lfs" entry gave none. Without either, the size stays
    // unknown and is not checked.
    if (!file.size && sibling.contains("size") && sibling["size"].is_number_unsigned()) {
      file.size = sibling["size"].get<std::uint64_t>();
    }
    // The id becomes a file name under "blobs", whichever branch above set it.
    if (!is_safe_file_name(file.blob)) {
      throw HubError(fmt::format("unsafe or missing blob id for '{}' in the listing of {}", file.name, repo_id));
    }
    info.files.push_back(std::move(file));
  }
  return info;
}

// Takes the cheapest way that yields a matching file: a good snapshot entry is returned at once, a
// good blob is just linked, and otherwise the content is downloaded. A file found in the snapshot
// gives a single report with done set. The others give one with zero bytes, then counts if a
// transfer runs, then done; callers tell the phases apart by these values.
fs::path HubClient::_fetch_file(const std::string& repo_id, const std::string& commit, const RepoFile& file,
                                const fs::path& repo_dir, int index, int count, const HubProgress& progress) {
  const fs::path snapshot_file = join_relative(repo_dir / "snapshots" / commit, file.name);
  HubFileProgress state{.file = file.name, .index = index, .count = count, .bytes = 0, .size = file.size, .done = false};
  auto report = [&] {
    if (progress) progress(state);
  };
  std::error_code error;
  const fs::path blob = repo_dir / "blobs" / file.blob;
  // A cached copy counts only while it matches the listing; an earlier run may have left it
  // short (versions that did not check) or it may have been damaged since.
  if (fs::exists(snapshot_file, error) || fs::is_symlink(snapshot_file, error)) {
    const std::string fault = cache_mismatch(snapshot_file, file.size, file.sha256);
    if (fault.empty()) {
      state.done = true;
      report();
      return snapshot_file;
    }
    get_logger("model_downloader")->warn("Cached {} of {} is damaged ({}), fetching it again", file.name, repo_id, fault);
    fs::remove(snapshot_file, error);
  }
  report();

  // Blobs are shared between snapshots, so the content may already be here from another commit. A
  // blob that does not match is removed, which makes the next test start a download.
  if (fs::exists(blob, error) && !cache_mismatch(blob, file.size, file.sha256).empty()) fs::remove(blob, error);
  if (!fs::exists(blob, error)) {
    HttpRequest request;
    // The address names the commit from the listing, not the revision, so the files of one
    // snapshot belong together even if a branch moves during the download.
    request.url = fmt::format("{}/{}/resolve/{}/{}", options_.base_url, url_encode_path(repo_id),
                              url_encode_path(commit), url_encode_path(file.name));
    request.user_agent = options_.user_agent;
    request.connect_timeout_sec = options_.timeout_sec;
    request.stall_timeout_sec = options_.timeout_sec;
    request.stop = options_.stop;
    FileDownloadOptions placement;
    // remove_incomplete_blobs looks for this ending, so the remains of an interrupted transfer can
    // be swept away later.
    placement.temp_path = blob.string() + ".incomplete";
    placement.expected_size = file.size;
    placement.expected_sha256 = file.sha256;
    HttpResponse response = download_to_file(
        request, blob, placement, [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
          state.bytes = bytes;
          // The server's total changes what progress shows; the check still uses the size from the
          // listing.
          if (total) state.size = total;
          report();
        });
    if (!response.ok) throw HubError(fmt::format("{}: {}", request.url, response.error), response.kind);
  }

  fs::create_directories(snapshot_file.parent_path());
  // The link is relative, so it keeps working when the whole cache folder is moved. For
  // "snapshots/{commit}/model.bin" it is "../../blobs/{id}"; a file one folder deeper gets one
  // more "..".
  const fs::path target = blob.lexically_relative(snapshot_file.parent_path());
  fs::create_symlink(target, snapshot_file, error);
  if (error) {
    // Systems without symbolic links for this user get a copy instead.
    fs::copy_file(blob, snapshot_file, fs::copy_options::overwrite_existing);
  }
  state.done = true;
  report();
  return snapshot_file;
}

void HubClient::_write_ref(const fs::path& repo_dir, const std::string& commit, const std::vector<RepoFile>& files) {
  // A revision may be a path of several parts, and it names the ref file below "refs".
  if (!is_safe_relative_path(options_.revision)) {
    throw HubError(fmt::format("unsafe revision '{}'", options_.revision), ErrorKind::invalid_argument);
  }
  // The sizes of the checked files first, so that a referenced snapshot can be checked
  // cheaply (and offline) later.
  const fs::path snapshot = repo_dir / "snapshots" / commit;
  nlohmann::json sizes = nlohmann::json::object();
  // Sizes are measured on disk, so files whose listing gave no size are covered by later checks
  // too.
  for (const RepoFile& file : files) sizes[file.name] = fs::file_size(join_relative(snapshot, file.name));
  nlohmann::json record;
  record["files"] = sizes;
  atomic_write_file(record_path(repo_dir, commit), record.dump());
  // The ref goes last because hub_complete_snapshots starts from refs: if the record cannot be
  // written, no ref is written for this download.
  atomic_write_file(join_relative(repo_dir / "refs", options_.revision), commit);
}

fs::path HubClient::snapshot_download(const std::string& repo_id, const fs::path& cache_dir,
                                      const std::vector<std::string>& allow_patterns,
                                      const HubProgress& progress) {
  const fs::path repo_dir = cache_dir / hub_repo_folder_name(repo_id);
  RepoInfo info = _fetch_info(repo_id);
  std::vector<RepoFile> wanted;
  for (const RepoFile& file : info.files) {
    const bool allowed = allow_patterns.empty() ||
                         std::any_of(allow_patterns.begin(), allow_patterns.end(),
                                     [&](const std::string& pattern) { return glob_match(pattern, file.name); });
    if (allowed) wanted.push_back(file);
  }
  if (wanted.empty()) throw HubError(fmt::format("no files to fetch in {}", repo_id), ErrorKind::not_found);
  const int count = static_cast<int>(wanted.size());
  // A failure throws out of the loop before _write_ref. Files already placed stay in the cache,
  // and the next run finds them there and fetches the rest.
  for (int i = 0; i < count; ++i) _fetch_file(repo_id, info.commit, wanted[i], repo_dir, i, count, progress);
  _write_ref(repo_dir, info.commit, wanted);
  return repo_dir / "snapshots" / info.commit;
}

fs::path HubClient::file_download(const std::string& repo_id, const std::string& filename,
                                  const fs::path& cache_dir, const HubProgress& progress) {
  if (!is_safe_relative_path(filename))
    throw HubError(fmt::format("unsafe file name '{}'", filename), ErrorKind::invalid_argument);
  const fs::path repo_dir = cache_dir / hub_repo_folder_name(repo_id);
  RepoInfo info;
  try {
    info = _fetch_info(repo_id);
  } catch (const HubError& e) {
    // Offline: any snapshot that already holds the file will do.
    std::error_code error;
    const fs::path snapshots = repo_dir / "snapshots";
    std::vector<fs::path> candidates;
    // With an error code, an absent "snapshots" folder gives no candidates instead of an exception
    // that would hide the hub's error.
    for (const auto& entry : fs::directory_iterator(snapshots, error)) {
      fs::path candidate = join_relative(entry.path(), filename);
      if (fs::is_regular_file(candidate, error)) candidates.push_back(candidate);
    }
    // Rethrows the original HubError, so its kind reaches the caller.
    if (candidates.empty()) throw;
    // Directory order is unspecified; sorting by path makes the choice repeatable. It does not
    // pick the newest commit.
    std::sort(candidates.begin(), candidates.end());
    get_logger("model_downloader")->warn("Hub unreachable ({}), using cached {}", e.what(), candidates.front().string());
    return candidates.front();
  }
  auto it = std::find_if(info.files.begin(), info.files.end(),
                         [&](const RepoFile& file) { return file.name == filename; });
  if (it == info.files.end())
    throw HubError(fmt::format("{} not found in {}", filename, repo_id), ErrorKind::not_found);
  // Writes neither record nor ref, because one file does not make the snapshot complete.
  return _fetch_file(repo_id, info.commit, *it, repo_dir, 0, 1, progress);
}

}  // namespace delvanook
