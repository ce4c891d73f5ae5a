/*
 * Plays the receiving end of crash uploads for tests. The server passes each request to handle(),
 * which counts it, decodes it, then either plays the next scripted status or validates and stores
 * the event. One mutex guards the script and the records, and the accessors return copies taken
 * under it.
 */
#include "support/crash_collector.h"

#include <zlib.h>

namespace delvanook::test {

std::optional<std::string> gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window size and the added 16 makes zlib accept only a gzip wrapper. The
  // zeroed z selects zlib's default allocators.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Truncated or empty input ends the loop too: inflate() then reports an error for lack of
  // progress, and the result is absent.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // avail_out is the unused space: with 384 bytes left, 16384 - 384 = 16000 bytes are appended.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {

bool valid_event(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  // A record with a schema key is judged by that short form alone and needs none of the keys
  // below.
  if (j.contains("schema")) return j["schema"] == "delvanook.crash.pre_init.v1" && j.contains("event_id");
  for (const char* key : {"event_id", "timestamp", "install_id", "app", "runtime", "level", "type", "message", "stack",
                          "thread", "tags", "fingerprint"})
    if (!j.contains(key)) return false;
  // Each is_string() test must come before its get(), which throws on another type.
  return j["event_id"].is_string() && j["event_id"].get<std::string>().size() == 32 && j["stack"].is_array() &&
         j["tags"].is_object() && j["install_id"].is_string() && j["install_id"].get<std::string>().size() == 16;
}

}  // namespace

CrashCollector::CrashCollector() {
  // server_ is the last member, so it is destroyed before the mutex and records that this handler
  // uses.
  server_.route("/v1/events", [this](const HttpServerRequest& r) { return handle(r); });
}

std::string CrashCollector::endpoint() const { return server_.base_url() + "/v1/events"; }

void CrashCollector::script_statuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  script_.insert(script_.end(), statuses.begin(), statuses.end());
}

std::vector<CollectedEvent> CrashCollector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t CrashCollector::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::vector<std::string> CrashCollector::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

HttpServerResponse CrashCollector::handle(const HttpServerRequest& request) {
  std::lock_guard lock(mutex_);
  ++attempts_;
  if (request.method != "POST") return HttpServer::status_only(405);
  CollectedEvent event;
  event.body = request.body;
  event.gzipped = request.header("content-encoding").value_or("") == "gzip";
  if (event.gzipped) {
    auto inflated = gunzip(request.body);
    if (!inflated) return HttpServer::status_only(400);
    event.body = *inflated;
  }
  bodies_.push_back(event.body);
  // Only a POST whose body could be decoded uses up a scripted status; requests answered 405 or
  // 400 above leave the script untouched.
  if (!script_.empty()) {
    const int status = script_.front();
    script_.pop_front();
    return HttpServer::status_only(status);
  }
  event.user_agent = request.header("user-agent").value_or("");
  event.content_type = request.header("content-type").value_or("");
  // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes.
  if (event.content_type.rfind("application/json", 0) != 0) return HttpServer::status_only(415);
  try {
    event.json = nlohmann::json::parse(event.body);
  } catch (...) {
    return HttpServer::status_only(400);
  }
  if (!valid_event(event.json)) return HttpServer::status_only(400);
  events_.push_back(std::move(event));
  HttpServerResponse ok;
  ok.status = 200;
  ok.body = R"({"status":"accepted"})";
  return ok;
}

}  // namespace delvanook::test
