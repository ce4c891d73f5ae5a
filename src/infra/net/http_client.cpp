/*
 * Runs one blocking HTTP exchange through libcurl and reports its outcome as an HttpResponse. The
 * public request functions wrap their sink and go through run_transfer, which sets up a handle and
 * shares a Transfer with three callbacks: on_header records status and headers, on_body uses them
 * to filter and deliver chunks, and on_xfer_info polls for a stop. Afterwards run_transfer turns
 * the callbacks' flags and libcurl's code into an error and a kind. download_to_file adds a
 * temporary file, resuming, verification and a final rename on top.
 */
#include "infra/net/http_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "common/sha256.h"
#include "common/text.h"
#include "infra/net/curl_handle.h"

namespace delvanook {
namespace fs = std::filesystem;

namespace {

// Everything the libcurl callbacks share during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  // Receives body chunks together with the status and headers of the response they belong to.
  HeadBodySink sink;
  const TransferProgress* progress = nullptr;
  net::CurlEasy* easy = nullptr;

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> announced_length;
  std::string failure;  // set by a callback that ended the transfer
  bool stopped = false;

  bool stop_requested() const {
    return (request->stop && request->stop->load(std::memory_order_relaxed)) ||
           (request->stop_event && request->stop_event->is_set());
  }
};

// libcurl calls this once per header line, status line included; a return value other than the
// line's length would fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue) replaces the previous headers.
    t->headers.clear();
    size_t space = line.find(' ');
    // "HTTP/1.1 206 Partial Content" gives the three characters after the first space, so 206; a
    // line with no space gives 0.
    t->status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return length;
  }
  // Splitting at the first colon keeps later ones in the value, as in a Location address. Names
  // are stored in lower case because both header() lookups compare with a lower-case name. The
  // blank line that ends the headers has no colon and is skipped.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(text::to_lower_ascii(text::trim_ascii(line.substr(0, colon))),
                            std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return length;
}

// Returning fewer bytes than given makes libcurl abort with a write error, so each refusal first
// sets `stopped` or `failure` for run_transfer to report. Exceptions are caught here because they
// must not unwind through libcurl's C code.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (t->stop_requested()) {
      t->stopped = true;
      return 0;
    }
    // Covers 3xx as well, for a redirect that is not followed; claiming the full length lets the
    // transfer finish normally.
    if (t->status >= 300) return length;  // an error body is not delivered
    // Checked before delivery, so the sink gets nothing of the chunk that crosses the cap. With a
    // cap of 100 and 90 received, a chunk of 10 passes and one of 11 fails.
    if (t->request->max_body_bytes && t->body_bytes + length > *t->request->max_body_bytes) {
      t->failure = fmt::format("response body exceeds {} bytes", *t->request->max_body_bytes);
      return 0;
    }
    // The length is asked for before any bytes are accepted, when the headers are already in;
    // libcurl gives -1 when it is unknown, which leaves it absent.
    if (t->body_bytes == 0) {
      curl_off_t announced = t->easy->info_off(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
      if (announced >= 0) t->announced_length = static_cast<std::uint64_t>(announced);
    }
    if (!t->sink(std::string_view(data, length), ResponseHead{t->status, &t->headers})) {
      if (t->failure.empty()) t->failure = "the receiver refused the data";
      return 0;
    }
    t->body_bytes += length;
    if (t->progress && *t->progress) (*t->progress)(t->body_bytes, t->announced_length);
    return length;
  } catch (const std::exception& e) {
    t->failure = e.what();
    return 0;
  } catch (...) {
    t->failure = "unknown error while receiving";
    return 0;
  }
}

// libcurl calls this regularly even while no data arrives, so a stop also works during a stall; a
// non-zero result aborts the transfer.
int on_xfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop_requested()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// Rounds up, so 30.2 becomes 31 and 0.1 becomes 1. A result of 0 would switch the low-speed rule
// off.
long whole_seconds_at_least_one(double seconds) {
  return std::max(1L, static_cast<long>(std::ceil(seconds)));
}

HttpResponse run_transfer(const HttpRequest& request, HeadBodySink sink,
                          const TransferProgress& progress) {
  HttpResponse response;
  try {
    net::CurlEasy easy;
    Transfer t;
    t.request = &request;
    t.sink = std::move(sink);
    t.progress = &progress;
    t.easy = &easy;

    easy.set(CURLOPT_URL, request.url.c_str());
    easy.set(CURLOPT_NOSIGNAL, 1L);
    easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
    easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    easy.set(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    easy.set(CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, request.max_redirects)));
    // libcurl reads 0 as its default connect time-out, so anything under a millisecond is raised
    // to 1.
    easy.set(CURLOPT_CONNECTTIMEOUT_MS,
             std::max(1L, static_cast<long>(request.connect_timeout_sec * 1000.0)));
    easy.set(CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.low_speed_bytes));
    easy.set(CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(request.stall_timeout_sec));
    if (request.total_timeout_sec) {
      easy.set(CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(*request.total_timeout_sec * 1000.0)));
    }
    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_bundle = resolve_ca_bundle(request.ca_bundle);
    if (!ca_bundle.empty()) easy.set(CURLOPT_CAINFO, ca_bundle.c_str());
    if (!request.user_agent.empty()) easy.set(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.max_body_bytes) {
      // Lets libcurl refuse early when the announced length is too large; on_body enforces the cap
      // when no length is announced.
      easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
    }
    std::string range;
    if (request.range_start) {
      range = fmt::format("{}-", *request.range_start);
      easy.set(CURLOPT_RANGE, range.c_str());
    }
    if (request.method == "POST") {
      easy.set(CURLOPT_POST, 1L);
      // The size goes in first because COPYPOSTFIELDS copies that many bytes at once; without it
      // the body would end at its first zero byte.
      easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      easy.set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    } else if (request.method != "GET") {
      response.error = "unsupported method " + request.method;
      response.kind = ErrorKind::invalid_argument;
      return response;
    }
    // libcurl keeps only the pointer to this list, so it must live until perform() returns.
    net::CurlHeaderList headers;
    for (const auto& [name, value] : request.headers) headers.append(name + ": " + value);
    if (headers.get()) easy.set(CURLOPT_HTTPHEADER, headers.get());

    easy.set(CURLOPT_HEADERFUNCTION, &on_header);
    easy.set(CURLOPT_HEADERDATA, &t);
    easy.set(CURLOPT_WRITEFUNCTION, &on_body);
    easy.set(CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default, and on_xfer_info would not run without this.
    easy.set(CURLOPT_NOPROGRESS, 0L);
    easy.set(CURLOPT_XFERINFOFUNCTION, &on_xfer_info);
    easy.set(CURLOPT_XFERINFODATA, &t);

    const CURLcode code = easy.perform();
    response.status = easy.info_long(CURLINFO_RESPONSE_CODE);
    response.effective_url = easy.info_string(CURLINFO_EFFECTIVE_URL);
    response.headers = std::move(t.headers);
    response.body_bytes = t.body_bytes;
    response.stopped = t.stopped;
    // Callback outcomes are tested before `code`, since an abort from a callback also makes
    // libcurl return an error, which would hide the real reason. An HTTP error status leaves
    // `code` at CURLE_OK, so the status is tested last.
    if (t.stopped) {
      response.error = "stopped";
      response.kind = ErrorKind::cancelled;
    } else if (!t.failure.empty()) {
      response.error = t.failure;
      response.kind = ErrorKind::failed;
    } else if (code != CURLE_OK) {
      response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
      const std::string detail = easy.error_detail();
      response.error = detail.empty() ? curl_easy_strerror(code) : detail;
      response.kind = ErrorKind::network;
      if (code == CURLE_FILESIZE_EXCEEDED && request.max_body_bytes) {
        response.error = fmt::format("response body exceeds {} bytes", *request.max_body_bytes);
        response.kind = ErrorKind::failed;
      }
    } else if (response.status < 200 || response.status >= 300) {
      response.error = fmt::format("HTTP {}", response.status);
      response.kind = response.status == 404 ? ErrorKind::not_found : ErrorKind::network;
    } else {
      response.ok = true;
    }
  } catch (const std::exception& e) {
    response.ok = false;
    response.error = e.what();
    response.kind = status_from_exception(e).kind();
  }
  return response;
}

// fflush hands the stdio buffer to the system, then the second call asks the system to write it to
// the device; in the other order, buffered bytes would be missed.
void flush_to_disk(std::FILE* file) {
  std::fflush(file);
#if defined(_WIN32)
  _commit(_fileno(file));
#else
  ::fsync(fileno(file));
#endif
}

// Parses the first number of "bytes {first}-{last}/{total}".
std::optional<std::uint64_t> content_range_start(const HttpResponse& response) {
  auto value = response.header("content-range");
  if (!value) return std::nullopt;
  const std::string range = text::to_lower_ascii(*value);
  if (range.rfind("bytes ", 0) != 0) return std::nullopt;
  char* end = nullptr;
  unsigned long long first = std::strtoull(range.c_str() + 6, &end, 10);
  if (end == range.c_str() + 6 || *end != '-') return std::nullopt;
  return first;
}

// Why the complete file at `path` is not the one expected, or empty when it is.
std::string verify_download(const fs::path& path, const FileDownloadOptions& options) {
  if (options.expected_size) {
    std::error_code error;
    const std::uint64_t size = fs::file_size(path, error);
    if (error) return fmt::format("cannot read {}: {}", path.string(), error.message());
    if (size != *options.expected_size)
      return fmt::format("size mismatch: expected {} bytes, got {}", *options.expected_size, size);
  }
  if (!options.expected_sha256.empty()) {
    const std::string expected = text::to_lower_ascii(options.expected_sha256);
    const std::string actual = sha256_file_hex(path);
    if (actual != expected) return fmt::format("SHA-256 mismatch: expected {}, got {}", expected, actual);
  }
  return {};
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::string resolve_ca_bundle(const std::string& configured) {
  if (!configured.empty()) return configured;
  for (const char* name : CA_BUNDLE_ENV_VARS) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::error_code error;
    // A variable naming a missing file is passed over in favour of the next one, while a
    // configured path is returned unchecked.
    if (fs::is_regular_file(value, error)) return value;
  }
  return {};
}

HttpResponse http_request(const HttpRequest& request, const BodySink& sink,
                          const TransferProgress& progress) {
  // Capturing `sink` by reference works because run_transfer returns only after the transfer; an
  // empty sink accepts and discards everything.
  return run_transfer(
      request, [&sink](std::string_view chunk, const ResponseHead&) { return !sink || sink(chunk); }, progress);
}

HttpResponse http_request_with_head(const HttpRequest& request, const HeadBodySink& sink,
                                    const TransferProgress& progress) {
  return run_transfer(
      request, [&sink](std::string_view chunk, const ResponseHead& head) { return !sink || sink(chunk, head); },
      progress);
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  if (!headers) return std::nullopt;
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& [key, value] : *headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

HttpResponse http_get_string(const HttpRequest& request, std::string& body) {
  body.clear();
  return http_request(request, [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
}

HttpResponse download_to_file(const HttpRequest& request, const fs::path& target,
                              const FileDownloadOptions& options, const TransferProgress& progress) {
  const fs::path temp = options.temp_path.empty() ? fs::path(target.string() + ".part") : options.temp_path;
  HttpResponse response;
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  if (temp.has_parent_path()) fs::create_directories(temp.parent_path(), error);

  // A second round happens only after a 416 answer to a range request; it starts at offset 0 and
  // sends no range.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint64_t offset = 0;
    if (options.resume && attempt == 0) {
      auto size = fs::file_size(temp, error);
      if (!error) offset = size;
    }
    HttpRequest current = request;
    current.range_start = offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt;

    std::FILE* file = nullptr;
    std::string open_failure;
    long body_status = 0;
    // The file is opened at the first delivered chunk because the mode depends on the status: 206
    // appends to the saved part, anything else overwrites it. An error answer delivers no chunk
    // and so leaves the saved part untouched.
    auto sink = [&](std::string_view chunk, const ResponseHead& head) {
      const long status = head.status;
      body_status = status;
      if (!file) {
        const bool append = offset > 0 && status == 206;
        file = std::fopen(temp.string().c_str(), append ? "ab" : "wb");
        if (!file) {
          open_failure = "cannot write " + temp.string();
          return false;
        }
      }
      return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
    };
    // With 100 bytes saved and 50 announced in a 206, progress ends at 150 of 150. on_body calls
    // the sink before progress, so body_status is already set here.
    auto shifted = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      if (!progress) return;
      // While resuming, report the whole file rather than this response.
      if (offset > 0 && body_status == 206) {
        progress(received + offset, total ? std::optional<std::uint64_t>(*total + offset) : std::nullopt);
      } else {
        progress(received, total);
      }
    };
    response = run_transfer(current, sink, shifted);
    if (!open_failure.empty()) {
      response.ok = false;
      response.error = open_failure;
      response.kind = ErrorKind::io;
    }

    if (response.ok && offset > 0 && response.status == 206 &&
        content_range_start(response) != offset) {
      response.ok = false;
      response.error = "server resumed at the wrong offset";
      response.kind = ErrorKind::network;
    }
    if (response.ok && !file) {
      // An empty body (or a resume that had nothing left to fetch).
      if (!(offset > 0 && response.status == 206)) {
        // The rename below needs a file to exist; opening with "wb" also empties a leftover part.
        file = std::fopen(temp.string().c_str(), "wb");
        if (!file) {
          response.ok = false;
          response.error = "cannot write " + temp.string();
          response.kind = ErrorKind::io;
        }
      }
    }
    if (file) {
      // Data is pushed towards the device before the rename, so that a crash is less likely to
      // leave `target` with missing content.
      if (response.ok) flush_to_disk(file);
      if (std::fclose(file) != 0 && response.ok) {
        response.ok = false;
        response.error = "cannot write " + temp.string();
        response.kind = ErrorKind::io;
      }
    }
    if (!response.ok && offset > 0 && response.status == 416) {
      // The saved part no longer fits what the server has: start again from zero.
      fs::remove(temp, error);
      continue;
    }
    break;
  }

  // Marks a complete but wrong file, which is removed even under keep_partial, since resuming
  // could not repair it.
  bool rejected = false;
  if (response.ok) {
    try {
      response.error = verify_download(temp, options);
    } catch (const std::exception& e) {
      response.error = e.what();
    }
    if (!response.error.empty()) {
      response.ok = false;
      response.kind = ErrorKind::failed;
      rejected = true;
    }
  }
  if (response.ok) {
    // Replaces an existing target in one step on the same file system; a temp_path on another one
    // makes this fail with kind io.
    fs::rename(temp, target, error);
    if (error) {
      response.ok = false;
      response.error = fmt::format("cannot move {} into place: {}", temp.string(), error.message());
      response.kind = ErrorKind::io;
    }
  }
  if (!response.ok && (rejected || !options.keep_partial)) fs::remove(temp, error);
  return response;
}

}  // namespace delvanook
