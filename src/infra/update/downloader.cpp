/*
 * Streams files over HTTP to a temporary name beside the destination and renames them into place
 * once size and SHA-256 agree with what the caller expects. A package transfer runs through one
 * object per call: it checks what earlier runs left on disk, then works through the URLs, hashing
 * each chunk as it is written and saving its position now and then so that a later attempt can
 * continue. A blob transfer keeps no state and starts from nothing on each attempt. Inside,
 * failures and stops travel as exceptions, which the public functions turn into error results.
 */
#include "infra/update/downloader.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/sha256.h"
#include "common/text.h"
#include "infra/net/http_client.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Upper bound for one read while a partial file is hashed again, so memory use does not grow with
// the package.
constexpr std::size_t READ_CHUNK_BYTES = 262'144;
// The wait after failed attempt k is the first wait times 1.5^(k - 1): a first wait of 1 second
// gives 1, 1.5, 2.25 seconds.
constexpr double BACKOFF_FACTOR = 1.5;

struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Derives from DownloadError, so a handler that treats a stop differently must come before the one
// for std::exception; otherwise a stop would count as a failed attempt and be retried.
struct DownloadCancelled : DownloadError {
  DownloadCancelled() : DownloadError("stop requested") {}
};

std::shared_ptr<spdlog::logger> logger() { return get_logger("updater"); }

bool is_set(const Event* stop) { return stop && stop->is_set(); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// unique_ptr skips the deleter for a null handle, so a failed fopen needs no extra care. The
// result of fclose is lost here; code that must see it has to release the handle and close it
// itself, as fetch_blob_once does.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The running digest of the first `n` bytes of `path`; absent when the file is shorter.
std::optional<Sha256> hash_prefix(const fs::path& path, std::uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(READ_CHUNK_BYTES);
  while (n > 0) {
    // The last read is cut to what remains: for n = 300000 the reads ask for 262144 and then 37856
    // bytes, so data beyond the prefix stays out of the digest.
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(n, buffer.size())));
    const std::streamsize got = in.gcount();
    if (got <= 0) return std::nullopt;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    n -= static_cast<std::uint64_t>(got);
  }
  // The hash is returned unfinished, so that a resumed transfer can go on feeding it.
  return hash;
}

// Takes the hash by value: finishing the copy leaves the caller's running hash open for more
// chunks, which save_progress relies on in mid-stream.
std::string digest_of(Sha256 hash) { return hash.finish_hex(); }

std::string file_digest_or_empty(const fs::path& path) {
  try {
    return sha256_file_hex(path);
  } catch (const std::exception&) {
    return "";
  }
}

void flush_to_disk(std::FILE* file) {
  // The stdio buffer has to reach the kernel first, because fsync does not cover bytes still held
  // in the process.
  std::fflush(file);
  ::fsync(fileno(file));
}

// "bytes {first}-{last}/{total}" -> first.
std::optional<std::uint64_t> content_range_start(const ResponseHead& head) {
  const auto value = head.header("content-range");
  if (!value) return std::nullopt;
  const std::string range = text::to_lower_ascii(*value);
  if (range.rfind("bytes ", 0) != 0) return std::nullopt;
  char* end = nullptr;
  const unsigned long long first = std::strtoull(range.c_str() + 6, &end, 10);
  if (end == range.c_str() + 6 || *end != '-') return std::nullopt;
  return first;
}

HttpRequest updater_request(const std::string& url, double timeout_sec, const Event* stop) {
  HttpRequest request;
  request.url = url;
  request.user_agent = UPDATER_USER_AGENT;
  // One value bounds both the connection phase and each silence between data; no limit is set on
  // the whole transfer, so a large package may take as long as it keeps moving.
  request.connect_timeout_sec = timeout_sec;
  request.stall_timeout_sec = timeout_sec;
  request.stop_event = stop;
  return request;
}

// Everything one `download` call works with.
class PackageDownload {
 public:
  // Keeps references to the artifact, the callback and the options, so the object must not outlive
  // the call that supplied them.
  PackageDownload(const FullArtifact& artifact, const fs::path& dest, const fs::path& state_path,
                  const DownloadProgress& on_progress, const Event* stop, const DownloadOptions& options)
      : artifact_(artifact),
        want_(text::to_lower_ascii(artifact.sha256)),
        dest_(dest),
        part_(partial_path_for(dest)),
        state_path_(state_path),
        on_progress_(on_progress),
        stop_(stop),
        options_(options) {}

  fs::path run();

 private:
  void attempt(const std::string& url);
  // Memory, partial file and state file are cleared together; a state left behind would describe
  // bytes that no longer exist.
  void reset_partial() {
    state_ = DownloadState{};
    remove_quietly(part_);
    remove_quietly(state_path_);
  }
  bool finish_if_complete();
  // Exceptions from the callback are swallowed, so a failing progress display cannot break off the
  // transfer.
  void report(std::uint64_t done) {
    if (!on_progress_) return;
    try {
      on_progress_(done, static_cast<std::uint64_t>(artifact_.size));
    } catch (...) {
    }
  }

  const FullArtifact& artifact_;
  // Lower-cased once, because digests are compared as plain strings.
  const std::string want_;
  const fs::path dest_;
  const fs::path part_;
  const fs::path state_path_;
  const DownloadProgress& on_progress_;
  const Event* stop_;
  const DownloadOptions& options_;
  // What is known to be valid in the partial file between attempts. An attempt collects its own
  // progress in a local copy and stores it here when the stream has ended.
  DownloadState state_;
};

// Moves the partial file to its final name when it is exactly the package.
bool PackageDownload::finish_if_complete() {
  std::error_code error;
  const auto size = fs::file_size(part_, error);
  // The size test comes first because it is cheap; the whole file is read back and hashed only
  // when the length is already right.
  if (error || size != static_cast<std::uint64_t>(artifact_.size) || file_digest_or_empty(part_) != want_) return false;
  fs::rename(part_, dest_, error);
  if (error) throw DownloadError(fmt::format("cannot move {} into place: {}", part_.string(), error.message()));
  // Goes after the rename: if the process dies in between, the next run finds the finished file
  // and clears the leftover state.
  remove_quietly(state_path_);
  return true;
}

// Works from the cheapest outcome to the dearest: a finished file, a partial file that is already
// complete, then the network. Failed attempts are repeated on the same URL, while a finished
// transfer with the wrong content moves on to the next one.
fs::path PackageDownload::run() {
  // Must precede the casts to unsigned below, where a negative size would turn into a huge one.
  if (artifact_.size < 0) throw DownloadError(fmt::format("bad artifact size {}", artifact_.size));
  std::error_code error;
  if (dest_.has_parent_path()) fs::create_directories(dest_.parent_path(), error);
  if (state_path_.has_parent_path()) fs::create_directories(state_path_.parent_path(), error);

  if (fs::is_regular_file(dest_, error) && fs::file_size(dest_, error) == static_cast<std::uint64_t>(artifact_.size) &&
      file_digest_or_empty(dest_) == want_) {
    logger()->info("download: cached artifact at {} matches manifest, skipping", dest_.string());
    report(static_cast<std::uint64_t>(artifact_.size));
    remove_quietly(state_path_);
    remove_quietly(part_);
    return dest_;
  }

  state_ = DownloadState::load(state_path_);
  if (state_.bytes_done > 0) {
    if (fs::exists(part_, error)) {
      // The partial file may be longer than the state says, since data keeps arriving after a
      // save. With 5000000 bytes saved and 6000000 on disk, only the first 5000000 are checked;
      // attempt cuts off the rest before it appends.
      const auto prefix = hash_prefix(part_, state_.bytes_done);
      if (!prefix || digest_of(*prefix) != state_.sha256_partial) {
        logger()->warn("partial file hash mismatch — restarting download");
        reset_partial();
      }
    } else {
      logger()->warn("state says {} bytes but file missing — restarting", state_.bytes_done);
      state_ = DownloadState{};
    }
  }
  // A partial file that already holds the whole package needs no request.
  if (state_.bytes_done == static_cast<std::uint64_t>(artifact_.size) && state_.sha256_partial == want_ &&
      finish_if_complete()) {
    report(state_.bytes_done);
    return dest_;
  }

  const std::vector<std::string> urls = artifact_.candidate_urls();
  const int attempts = std::max(1, options_.attempts_per_url);
  std::string last_error = "no URL";
  for (const std::string& url : urls) {
    for (int k = 1; k <= attempts; ++k) {
      if (is_set(stop_)) throw DownloadCancelled();
      try {
        attempt(url);
      } catch (const DownloadCancelled&) {
        throw;
      } catch (const std::exception& e) {
        last_error = e.what();
        logger()->warn("download attempt {}/{} via {} failed: {}", k, attempts, url, last_error);
        // The wait returns true when the stop event is set, so a stop during the pause ends the
        // download at once. It also follows the last attempt on a URL, before the next mirror.
        if (stop_ && stop_->wait(options_.backoff_first_sec * std::pow(BACKOFF_FACTOR, k - 1))) throw DownloadCancelled();
        continue;
      }
      // A transfer that ended without error still proves nothing about the content, so the file is
      // read back from disk and judged there.
      if (finish_if_complete()) return dest_;
      logger()->error("sha256 mismatch from {}: got {} want {} — discarding", url, file_digest_or_empty(part_), want_);
      // The file goes before the state is emptied. A crash between the two leaves a state without
      // a file, which the start of run recognises and drops.
      remove_quietly(part_);
      state_ = DownloadState{};
      state_.save(state_path_);
      last_error = "sha256 mismatch";
      // The remaining attempts on this URL are skipped, since it delivered a full transfer with
      // the wrong content.
      break;
    }
  }
  throw DownloadError(fmt::format("all mirrors exhausted ({} URLs); last: {}", urls.size(), last_error));
}

void PackageDownload::attempt(const std::string& url) {
  // Continuing needs the same URL and a validator. Without one, If-Range could not be sent, and
  // new bytes might be appended to the start of a different file.
  const bool resume = state_.bytes_done > 0 && state_.url == url && (!state_.etag.empty() || !state_.last_modified.empty());
  if (state_.bytes_done > 0 && !resume) state_ = DownloadState{};  // that data cannot be continued from here

  HttpRequest request = updater_request(url, options_.timeout_sec, stop_);
  if (resume) {
    request.range_start = state_.bytes_done;
    request.headers.emplace_back("If-Range", state_.etag.empty() ? state_.last_modified : state_.etag);
  }

  File file;
  Sha256 hash;
  DownloadState next;
  // base counts bytes kept from earlier attempts and written those of this response, so base +
  // written is the position in the package; saved_at is the value of written at the last save.
  std::uint64_t base = 0, written = 0, saved_at = 0;
  bool opened = false, cancelled = false, discard = false;
  // The callback leaves its reason here and returns false; the exception is thrown only after the
  // HTTP call has returned.
  std::string refused;
  const std::uint64_t size = static_cast<std::uint64_t>(artifact_.size);

  // Flushing comes before the count is recorded, so that the state does not claim bytes still
  // sitting in the stdio buffer.
  auto save_progress = [&] {
    std::fflush(file.get());
    next.bytes_done = base + written;
    next.sha256_partial = digest_of(hash);
    next.save(state_path_);
  };
  // Runs on the first chunk, when status and headers are known, and decides between appending and
  // starting over. Until then the partial file is left untouched.
  auto open = [&](const ResponseHead& head) {
    if (head.status == 206 && resume) {
      // A missing or unreadable Content-Range compares unequal too, so it is refused like a wrong
      // offset.
      if (content_range_start(head) != state_.bytes_done) {
        refused = "server resumed at the wrong offset";
        return false;
      }
      // The state holds only a finished digest, which cannot be extended, so the kept bytes are
      // hashed again to rebuild the running hash.
      const auto prefix = hash_prefix(part_, state_.bytes_done);
      if (!prefix) {
        refused = "partial file shorter than expected";
        discard = true;
        return false;
      }
      hash = *prefix;
      base = state_.bytes_done;
      std::error_code error;
      fs::resize_file(part_, base, error);  // anything after the valid bytes is dropped
      if (!error) file.reset(std::fopen(part_.string().c_str(), "ab"));
    } else if (head.status == 200) {
      // A full reply to a range request means the server did not continue the old data, for
      // example because the validator no longer matches.
      if (resume) {
        logger()->warn("server returned 200 instead of 206 — restarting download");
        reset_partial();
      }
      file.reset(std::fopen(part_.string().c_str(), "wb"));
    } else {
      refused = fmt::format("unexpected status {} from {}", head.status, url);
      return false;
    }
    if (!file) {
      refused = "cannot write " + part_.string();
      return false;
    }
    opened = true;
    next = DownloadState{url, head.header("etag").value_or(""), head.header("last-modified").value_or(""), base, ""};
    return true;
  };

  HttpResponse response = http_request_with_head(request, [&](std::string_view chunk, const ResponseHead& head) {
    if (!opened && !open(head)) return false;
    if (is_set(stop_)) {
      cancelled = true;
      return false;
    }
    // Checked before writing: with size 1000 and 900 bytes in place, a chunk of 200 would reach
    // 1100 and is refused whole.
    if (base + written + chunk.size() > size) {
      refused = fmt::format("server sent more than {} bytes", size);
      discard = true;
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      refused = "cannot write " + part_.string();
      return false;
    }
    // Only after a complete write, so the digest and the counter cover the same bytes.
    hash.update(chunk);
    written += chunk.size();
    report(base + written);
    if (written - saved_at >= DOWNLOAD_STATE_SAVE_BYTES) {
      save_progress();
      saved_at = written;
    }
    return true;
  });

  // Comes before the other outcomes, because a stop must not be reported as a failure. What has
  // arrived is saved so that the next call can continue.
  if (cancelled || response.stopped) {
    if (opened) {
      save_progress();
      state_ = next;
    }
    throw DownloadCancelled();
  }
  if (discard) {
    reset_partial();
    throw DownloadError(refused);
  }
  if (!refused.empty()) throw DownloadError(refused);
  if (!response.ok) {
    // The resource is gone or the requested range cannot be served, so continuing from the old
    // bytes is pointless; the next attempt starts at zero.
    if (response.status == 404 || response.status == 410 || response.status == 416) {
      logger()->warn("server returned {} for {} — discarding partial", response.status, url);
      reset_partial();
      throw DownloadError(response.error);
    }
    // Keep what arrived: it was hashed as it was written, so the next attempt continues there.
    if (opened) {
      save_progress();
      state_ = next;
    }
    throw DownloadError(response.error);
  }
  // A reply without body data gets here without open having judged its status; a 204, for
  // instance, is turned away now.
  if (response.status != 200 && !(response.status == 206 && resume))
    throw DownloadError(fmt::format("unexpected status {} from {}", response.status, url));
  // open runs only on body data, so the empty file that finish_if_complete will examine has to be
  // created here.
  if (!opened && response.status == 200) {
    // An empty body.
    file.reset(std::fopen(part_.string().c_str(), "wb"));
    if (!file) throw DownloadError("cannot write " + part_.string());
    next = DownloadState{url, response.header("etag").value_or(""), response.header("last-modified").value_or(""), 0, ""};
    opened = true;
  }
  if (opened) {
    // The data is pushed to disk before the state records it and before run renames the file.
    flush_to_disk(file.get());
    save_progress();
    state_ = next;
  }
}

// One attempt of fetch_blob; throws DownloadError.
void fetch_blob_once(const std::string& url, const std::string& want, std::uint64_t size, const fs::path& temp,
                     const BlobOptions& options) {
  File file(std::fopen(temp.string().c_str(), "wb"));
  if (!file) throw DownloadError("cannot write " + temp.string());
  Sha256 hash;
  std::uint64_t received = 0;
  std::string refused;
  HttpRequest request = updater_request(url, options.timeout_sec, options.stop);
  HttpResponse response = http_request(request, [&](std::string_view chunk) {
    received += chunk.size();
    // The slack lets a slightly long body finish, so the size test below can report its real
    // length. With size 100, a body of 1124 bytes is read to the end and then rejected, while 1125
    // are cut off.
    if (received > size + BLOB_SIZE_SLACK_BYTES) {
      refused = fmt::format("blob exceeded expected size {}", size);
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      refused = "cannot write " + temp.string();
      return false;
    }
    hash.update(chunk);
    return true;
  });
  // The order picks the most exact reason: a stop first, then the callback's own refusal, then the
  // status. Status 0 passes on to the next test, which uses the client's error text.
  if (response.stopped) throw DownloadCancelled();
  if (!refused.empty()) throw DownloadError(refused);
  if (response.status != 0 && response.status != 200) throw DownloadError(fmt::format("HTTP {} for {}", response.status, url));
  if (!response.ok) throw DownloadError(response.error);
  flush_to_disk(file.get());
  // release keeps the deleter from closing the handle a second time, and closing by hand makes a
  // late write error visible.
  if (std::fclose(file.release()) != 0) throw DownloadError("cannot write " + temp.string());
  if (received != size) throw DownloadError(fmt::format("blob size mismatch: got {}, want {}", received, size));
  const std::string got = hash.finish_hex();
  if (got != want) throw DownloadError(fmt::format("sha256 mismatch: got {}, want {}", got, want));
}

}  // namespace

// Absent keys take their defaults, while a value of the wrong type throws and drops the whole
// state, so a half-filled one is not returned.
DownloadState DownloadState::load(const fs::path& path) {
  DownloadState state;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return state;
    const nlohmann::json j = nlohmann::json::parse(in);
    if (!j.is_object()) return state;
    state.url = j.value("url", "");
    state.etag = j.value("etag", "");
    state.last_modified = j.value("last_modified", "");
    state.bytes_done = j.value("bytes_done", std::uint64_t{0});
    state.sha256_partial = j.value("sha256_partial", "");
  } catch (const std::exception&) {
    return DownloadState{};
  }
  return state;
}

bool DownloadState::save(const fs::path& path) const {
  const nlohmann::json j = {{"url", url},
                            {"etag", etag},
                            {"last_modified", last_modified},
                            {"bytes_done", bytes_done},
                            {"sha256_partial", sha256_partial}};
  // dump is inside the try as well, because it throws on text that is not valid UTF-8, which a
  // server's header values may contain.
  try {
    atomic_write_file(path, j.dump());
    return true;
  } catch (const std::exception& e) {
    logger()->warn("Failed to persist download state: {}", e.what());
    return false;
  }
}

fs::path partial_path_for(const fs::path& dest_path) { return fs::path(dest_path.string() + ".part"); }

Result<fs::path> download(const FullArtifact& artifact, const fs::path& dest_path, const fs::path& state_path,
                          const DownloadProgress& on_progress, const Event* stop, const DownloadOptions& options) {
  try {
    return PackageDownload(artifact, dest_path, state_path, on_progress, stop, options).run();
  } catch (const DownloadCancelled& e) {
    return Status::error(ErrorKind::cancelled, e.what());
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::failed, e.what());
  }
}

Result<fs::path> fetch_blob(const std::string& url, const std::string& expected_sha256, std::int64_t expected_size,
                            const fs::path& dest, const BlobOptions& options) {
  // Rejected before the cast to unsigned, which would turn -1 into the largest possible size.
  if (expected_size < 0) return Status::error(ErrorKind::invalid_argument, fmt::format("bad expected_size {}", expected_size));
  std::error_code error;
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), error);
  const fs::path temp = temp_path_for(dest);
  const std::string want = text::to_lower_ascii(expected_sha256);
  const int attempts = std::max(1, options.max_attempts);
  std::string last_error;
  for (int k = 1; k <= attempts; ++k) {
    try {
      fetch_blob_once(url, want, static_cast<std::uint64_t>(expected_size), temp, options);
      // Reached only after size and digest have matched, so a bad body does not replace a file
      // already at the destination.
      fs::rename(temp, dest, error);
      if (error) throw DownloadError(fmt::format("cannot move {} into place: {}", temp.string(), error.message()));
      return dest;
    } catch (const DownloadCancelled& e) {
      remove_quietly(temp);
      return Status::error(ErrorKind::cancelled, e.what());
    } catch (const std::exception& e) {
      remove_quietly(temp);
      last_error = e.what();
    }
    if (k < attempts) {
      const double wait = options.backoff_first_sec * std::pow(BACKOFF_FACTOR, k - 1);
      // Without a stop event the comma expression sleeps and yields false. With the defaults the
      // pauses are 1 and 1.5 seconds, and none follows the third attempt.
      if (options.stop ? options.stop->wait(wait) : (std::this_thread::sleep_for(std::chrono::duration<double>(wait)), false))
        return Status::error(ErrorKind::cancelled, "stop requested");
    }
  }
  return Status::error(ErrorKind::failed, fmt::format("blob fetch failed after {} attempts: {}", attempts, last_error));
}

}  // namespace delvanook
