#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event.h"
#include "common/status.h"

// A small HTTP client on libcurl shared by the model downloader, the updater and the crash
// reporter. Every call returns an HttpResponse; nothing throws across this boundary.

namespace delvanook {

// User-Agent texts of the subsystems that talk to servers.
inline constexpr const char* MODEL_MIRROR_USER_AGENT = "DelvaNook/1.0";
inline constexpr const char* UPDATER_USER_AGENT = "DelvaNook-updater/1";

// Environment variables naming a CA bundle, in the order they are consulted.
inline constexpr const char* CA_BUNDLE_ENV_VARS[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE",
                                                     "REQUESTS_CA_BUNDLE"};

struct HttpRequest {
  // Absolute http:// or https:// address.
  std::string url;
  // "GET" (default) or "POST"; POST sends `body`.
  std::string method = "GET";
  // Request body of a POST.
  std::string body;
  // Sent as the User-Agent header when not empty.
  std::string user_agent;
  // Further headers as (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  // Time allowed to establish the connection (TCP and TLS), in seconds.
  double connect_timeout_sec = 30.0;
  // The transfer fails when it moves fewer than `low_speed_bytes` per second for this long,
  // in seconds (whole seconds, at least 1). This is the "read time-out": a large file may
  // take as long as it needs while data keeps flowing.
  double stall_timeout_sec = 30.0;
  // Minimum transfer rate of the stall rule, in bytes per second.
  long low_speed_bytes = 1;
  // Cap on the whole exchange, in seconds; absent means none (large downloads).
  std::optional<double> total_timeout_sec;
  // Ask for the body from this byte offset on ("Range: bytes={n}-").
  std::optional<std::uint64_t> range_start;
  // The transfer fails once the response body exceeds this many bytes.
  std::optional<std::uint64_t> max_body_bytes;
  // Redirects followed (http and https only); 0 refuses every redirect.
  int max_redirects = 5;
  // CA bundle file for TLS verification; empty means resolve_ca_bundle() decides.
  std::string ca_bundle;
  // Checked while connecting and streaming; when it becomes true the transfer stops.
  const std::atomic<bool>* stop = nullptr;
  // The same as `stop` for callers that hold an Event.
  const Event* stop_event = nullptr;
};

struct HttpResponse {
  // True when the exchange completed with a 2xx status and the sink accepted every byte.
  bool ok = false;
  // Final HTTP status (0 when no response arrived).
  long status = 0;
  // Empty when ok; otherwise a one-line reason ("HTTP 404", "Timeout was reached", ...).
  std::string error;
  // What kind of failure `error` is: ok when ok; cancelled when the stop flag ended the
  // transfer; not_found for HTTP 404; network for connection, time-out and other HTTP
  // failures; io when the local file could not be written; invalid_argument for a request
  // this client cannot send; failed for anything else (a receiver that refused the data).
  ErrorKind kind = ErrorKind::ok;
  // True when the stop flag ended the transfer.
  bool stopped = false;
  // True when the stall or total time-out ended the transfer.
  bool timed_out = false;
  // Body bytes delivered to the sink.
  std::uint64_t body_bytes = 0;
  // Address of the last response after redirects.
  std::string effective_url;
  // Response headers of the final response, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), absent when missing.
  std::optional<std::string> header(std::string_view name) const;
  // Success, or Status(kind, error).
  Status to_status() const { return ok ? Status::success() : Status::error(kind, error); }
};

// Receives body bytes as they arrive; returning false stops the transfer with an error.
using BodySink = std::function<bool(std::string_view chunk)>;

// What is known of the response a body chunk belongs to.
struct ResponseHead {
  // HTTP status of the response being received.
  long status = 0;
  // Its headers, names in lower case.
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;

  // The first header of that name (case-insensitive), absent when missing.
  std::optional<std::string> header(std::string_view name) const;
};
// A BodySink that also sees the status and headers, e.g. to tell a resumed 206 from a 200.
using HeadBodySink = std::function<bool(std::string_view chunk, const ResponseHead& head)>;
// Told the body bytes received so far and the announced length (absent when unknown).
using TransferProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// How download_to_file places its result.
struct FileDownloadOptions {
  // Temporary file the body is written to before the rename; empty means "{target}.part".
  std::filesystem::path temp_path;
  // Continue a temporary file left by an earlier attempt with a range request. The caller
  // vouches that the remote content did not change in between.
  bool resume = false;
  // Keep the temporary file when the transfer fails (for a later resume); otherwise it is
  // removed. A file that fails the checks below is always removed.
  bool keep_partial = false;
  // The complete file must hold exactly this many bytes, when set.
  std::optional<std::uint64_t> expected_size;
  // The complete file's SHA-256 (64 hexadecimal characters, any case), when not empty.
  std::string expected_sha256;
};

// The CA bundle used for TLS: `configured` when not empty, else the first of
// CA_BUNDLE_ENV_VARS naming an existing file, else empty (libcurl's built-in system store).
std::string resolve_ca_bundle(const std::string& configured = {});

// One request streamed into `sink`. Error statuses (>= 400) deliver no body and fail.
// Thread-safe: independent calls may run concurrently.
HttpResponse http_request(const HttpRequest& request, const BodySink& sink,
                          const TransferProgress& progress = {});

// http_request whose sink is told the status and headers with every chunk.
HttpResponse http_request_with_head(const HttpRequest& request, const HeadBodySink& sink,
                                    const TransferProgress& progress = {});

// One request whose body is collected in `body` (set `max_body_bytes` for untrusted servers).
HttpResponse http_get_string(const HttpRequest& request, std::string& body);

// Streams the body into a temporary file and renames it over `target` only when the
// transfer completed and the file passed the expected size and SHA-256 (a mismatch fails
// with kind failed and a message giving the expected and the actual value), so `target` is
// never a truncated or a wrong file. With `resume`, an existing
// temporary file is continued when the server answers the range request with 206; a 200
// answer restarts it from zero. Creates missing parent directories.
HttpResponse download_to_file(const HttpRequest& request, const std::filesystem::path& target,
                              const FileDownloadOptions& options = {},
                              const TransferProgress& progress = {});

}  // namespace delvanook
