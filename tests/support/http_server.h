#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace delvanook::test {

struct HttpServerRequest {
  std::string method;
  // Path without the query, e.g. "/models/a.bin".
  std::string path;
  // Text after "?", empty when none.
  std::string query;
  // Header names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  // Extra headers; Content-Length and Connection are added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends only this many body bytes and closes the connection (the full length is announced).
  std::optional<std::size_t> drop_after;
  // Sends this many body bytes, then goes silent until `stall_for` passes or the server stops.
  std::optional<std::size_t> stall_after;
  // Length of a stall.
  std::chrono::milliseconds stall_for{std::chrono::seconds(60)};
  // Sends no Content-Length: the body ends when the connection closes.
  bool omit_content_length = false;
  // Closes the connection without answering at all.
  bool close_without_response = false;
};

using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;

// A small threaded HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests: exact-path and
// prefix routes, every request logged, one connection per request ("Connection: close").
// Unrouted paths answer 404. Thread-safe: routes may be added while requests are served;
// handlers run on connection threads. The destructor stops and joins every thread.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string base_url() const;

  // Handles exactly `path`.
  void route(const std::string& path, HttpHandler handler);
  // Handles every path starting with `prefix` that has no exact route; the longest prefix wins.
  void route_prefix(const std::string& prefix, HttpHandler handler);
  // Serves `body` at `path` with range support.
  void serve(const std::string& path, std::string body);
  // Removes the route of `path` (exact or prefix).
  void remove_route(const std::string& path);

  // Every request received so far, in arrival order.
  std::vector<HttpServerRequest> requests() const;
  // How many requests asked for `path`.
  std::size_t count(const std::string& path) const;

  // Stops accepting, wakes stalled answers, closes connections and joins every thread.
  void stop();

  // `body` answered for `request` with "Range: bytes=N-" / "bytes=N-M" support (206 or 416).
  static HttpServerResponse file_response(const HttpServerRequest& request, const std::string& body);
  static HttpServerResponse redirect(const std::string& location, int status = 302);
  static HttpServerResponse status_only(int status);

 private:
  void _accept_loop();
  void _serve_connection(int fd);
  bool _wait_stalled(std::chrono::milliseconds duration);
  HttpHandler _find_handler(const std::string& path) const;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, HttpHandler> exact_;
  std::map<std::string, HttpHandler> prefixes_;
  std::vector<HttpServerRequest> log_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace delvanook::test
