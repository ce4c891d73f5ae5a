/*
 * Runs a loopback HTTP server whose answers can be cut short, stalled or withheld. The constructor
 * binds a port and starts an acceptor thread, which gives each connection a thread of its own;
 * that thread parses one request, logs it, finds a handler, sends the answer and closes the
 * socket. Routes, the log, the open sockets and the stop flag share one mutex, which is not held
 * while a handler runs or data is sent. Shutting down relies on a fixed order: flag, wake-ups,
 * acceptor, then connections.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "common/text.h"

namespace delvanook::test {

namespace {

// send may accept only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a closed
// peer into an error return; without it SIGPIPE could end the whole test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads one request; false when the peer closed or sent garbage.
bool read_request(int fd, HttpServerRequest& request) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<size_t>(got));
    // The shift binds tighter than the comparison, so the limit is 1 MiB of data without a
    // complete header block.
    if (data.size() > 1 << 20) return false;
  }
  std::string head = data.substr(0, header_end);
  // The last recv may have read past the blank line; those bytes are the start of the body and
  // must not be lost.
  std::string rest = data.substr(header_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t first_space = request_line.find(' ');
  size_t second_space = request_line.find(' ', first_space + 1);
  // A request line needs two spaces. "GET /a.bin?x=1 HTTP/1.1" gives method "GET", target
  // "/a.bin?x=1", path "/a.bin" and query "x=1".
  if (first_space == std::string::npos || second_space == std::string::npos) return false;
  request.method = request_line.substr(0, first_space);
  std::string target = request_line.substr(first_space + 1, second_space - first_space - 1);
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // head was cut before the blank line, so its last header has no CRLF of its own and ends where
    // head ends.
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Names are stored in lower case because header() lowers only the name it is asked for.
      // Lines without a colon are skipped.
      request.headers.emplace_back(text::to_lower_ascii(text::trim_ascii(line.substr(0, colon))),
                                   std::string(text::trim_ascii(line.substr(colon + 1))));
    }
    pos = next + 2;
  }
  // Without a Content-Length the body is taken as empty, and any extra bytes already read are
  // dropped by the substr below.
  size_t length = 0;
  if (auto value = request.header("content-length")) length = std::strtoul(value->c_str(), nullptr, 10);
  while (rest.size() < length) {
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    rest.append(buffer, static_cast<size_t>(got));
  }
  request.body = rest.substr(0, length);
  return true;
}

}  // namespace

std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    // With repeated headers the first one received wins.
    if (key == wanted) return value;
  }
  return std::nullopt;
}

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe(wake_pipe_) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t size = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { _accept_loop(); });
}

HttpServer::~HttpServer() {
  stop();
}

std::string HttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::route(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  // Assignment replaces an earlier handler for the same path.
  exact_[path] = std::move(handler);
}

void HttpServer::route_prefix(const std::string& prefix, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  prefixes_[prefix] = std::move(handler);
}

void HttpServer::serve(const std::string& path, std::string body) {
  route(path, [body = std::move(body)](const HttpServerRequest& request) {
    return file_response(request, body);
  });
}

void HttpServer::remove_route(const std::string& path) {
  std::lock_guard lock(mutex_);
  exact_.erase(path);
  prefixes_.erase(path);
}

std::vector<HttpServerRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(), [&](const HttpServerRequest& r) { return r.path == path; }));
}

// May be called again, as the destructor does after an explicit stop: once the acceptor is joined,
// a later call returns early.
void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Wakes connection threads blocked in recv or send. Each descriptor listed here is still open,
    // because _serve_connection unlists and closes it under this same mutex, so a reused number
    // cannot be hit.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char byte = 1;
    // The byte is never read, so the pipe stays readable and the acceptor sees it whenever it next
    // polls.
    [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  }
  // The acceptor must end before connections_ is taken, or it could add a thread that nobody
  // joins.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  // Joined without the mutex, since each connection thread needs it to finish; holding it here
  // would deadlock.
  for (auto& thread : threads) thread.join();
  for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void HttpServer::_accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // stop() may have run between accept and this lock. Its sweep of open_fds_ missed this socket,
    // so it is closed here and no thread is started.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { _serve_connection(fd); });
  }
}

bool HttpServer::_wait_stalled(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True when the whole duration passed, false when stop() cut it short; the caller then skips the
  // rest of the body.
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

HttpHandler HttpServer::_find_handler(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  const HttpHandler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [prefix, handler] : prefixes_) {
    // The >= lets an empty prefix, of length 0, match as a catch-all. With "/a" and "/a/b"
    // registered, "/a/b/c" goes to "/a/b".
    if (path.rfind(prefix, 0) == 0 && prefix.size() >= best_length) {
      best = &handler;
      best_length = prefix.size();
    }
  }
  // Returns a copy, so the handler can run unlocked and survives a concurrent remove_route.
  return best ? *best : HttpHandler();
}

void HttpServer::_serve_connection(int fd) {
  HttpServerRequest request;
  if (read_request(fd, request)) {
    {
      std::lock_guard lock(mutex_);
      // Logged before the handler runs, so count() already includes a request that is still being
      // answered.
      log_.push_back(request);
    }
    HttpServerResponse response;
    try {
      HttpHandler handler = _find_handler(request.path);
      // The mutex is free here, so a handler may itself add routes or read the log.
      response = handler ? handler(request) : status_only(404);
    } catch (const std::exception&) {
      response = status_only(500);
    }
    if (!response.close_without_response) {
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
      if (!response.omit_content_length) {
        // Announces the full body size even when drop_after sends less: a 10-byte body with
        // drop_after 4 promises 10 and delivers 4, which the client sees as a broken transfer.
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      }
      head += "Connection: close\r\n\r\n";
      if (send_all(fd, head)) {
        std::string_view body = response.body;
        // A stall takes precedence: drop_after is not looked at when stall_after is set.
        if (response.stall_after) {
          size_t first = std::min(*response.stall_after, body.size());
          if (send_all(fd, body.substr(0, first)) && _wait_stalled(response.stall_for)) {
            send_all(fd, body.substr(first));
          }
        } else if (request.method != "HEAD") {
          size_t length = response.drop_after ? std::min(*response.drop_after, body.size()) : body.size();
          send_all(fd, body.substr(0, length));
        }
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  // Unlisting and closing happen under one lock, which keeps stop() from shutting down a closed
  // descriptor.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

HttpServerResponse HttpServer::file_response(const HttpServerRequest& request, const std::string& body) {
  HttpServerResponse response;
  response.headers.emplace_back("Accept-Ranges", "bytes");
  auto range = request.header("range");
  if (!range || range->rfind("bytes=", 0) != 0) {
    response.body = body;
    return response;
  }
  std::string spec = range->substr(6);
  size_t dash = spec.find('-');
  size_t first = std::strtoull(spec.substr(0, dash).c_str(), nullptr, 10);
  size_t last = body.empty() ? 0 : body.size() - 1;
  if (dash != std::string::npos && dash + 1 < spec.size()) {
    // For a 10-byte body, "bytes=2-5" gives 4 bytes and "2-5/10", while "bytes=8-99" is clamped to
    // last = 9 and gives 2 bytes. An open end such as "bytes=8-" keeps the last index set above.
    last = std::min(last, static_cast<size_t>(std::strtoull(spec.substr(dash + 1).c_str(), nullptr, 10)));
  }
  // Also catches an empty body, where even first = 0 is out of range.
  if (first >= body.size()) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
    return response;
  }
  response.status = 206;
  response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(last) + "/" + std::to_string(body.size()));
  response.body = body.substr(first, last - first + 1);
  return response;
}

HttpServerResponse HttpServer::redirect(const std::string& location, int status) {
  HttpServerResponse response;
  response.status = status;
  response.headers.emplace_back("Location", location);
  return response;
}

HttpServerResponse HttpServer::status_only(int status) {
  HttpServerResponse response;
  response.status = status;
  return response;
}

}  // namespace delvanook::test
