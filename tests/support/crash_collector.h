#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace delvanook::test {

// One upload the collector accepted.
struct CollectedEvent {
  // The decoded JSON body.
  nlohmann::json json;
  // The body as sent (decompressed when it came gzip-compressed).
  std::string body;
  // True when it came with Content-Encoding gzip.
  bool gzipped = false;
  std::string user_agent;
  std::string content_type;
};

// A local crash collector on 127.0.0.1: POST /v1/events with one JSON event (plain or gzip),
// checked as the real endpoint checks it (JSON object with the event's keys, or a pre-start
// crash record), answered 200 and recorded; a malformed upload is answered 400 and not
// recorded. Answers can be scripted (500, 429, ...) for the next requests.
// Thread-safety: thread-safe.
class CrashCollector {
 public:
  CrashCollector();
  // "http://127.0.0.1:{port}/v1/events".
  std::string endpoint() const;
  // The next answers, in order, before normal service resumes; these uploads are not recorded.
  void script_statuses(std::vector<int> statuses);
  std::vector<CollectedEvent> events() const;
  // Requests that reached the endpoint, whatever the answer.
  std::size_t attempts() const;
  // Every body seen (accepted or not), decoded.
  std::vector<std::string> bodies() const;
  // Stops listening (the collector is "down"); the port stays reserved by nothing.
  void stop() { server_.stop(); }

 private:
  HttpServerResponse handle(const HttpServerRequest& request);
  mutable std::mutex mutex_;
  std::deque<int> script_;
  std::vector<CollectedEvent> events_;
  std::vector<std::string> bodies_;
  std::size_t attempts_ = 0;
  HttpServer server_;
};

// A body inflated from gzip; absent when it is not valid gzip.
std::optional<std::string> gunzip(const std::string& data);

}  // namespace delvanook::test
