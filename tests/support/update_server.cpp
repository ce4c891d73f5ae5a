/*
 * Serves published bodies from memory through one catch-all route, with ETags, byte ranges and
 * queued faults that spoil single answers. The publishing functions all end in publish(), which
 * fills the map that answer() reads. For a known path, answer() takes at most one fault off that
 * path's queue, builds the reply and adds up the body bytes it plans to send. mutex_ guards the
 * three maps and the generation counter, while request counts come from the HTTP server's own log.
 */
#include "support/update_server.h"

#include <cstdlib>

#include "common/sha256.h"

namespace delvanook::test {

namespace {

// The same for every resource, so publishing again changes the ETag but not this date, and an
// If-Range holding the date still matches.
constexpr const char* LAST_MODIFIED = "Thu, 07 May 2026 12:00:00 GMT";

}  // namespace

UpdateServer::UpdateServer() {
  http_.route_prefix("/", [this](const HttpServerRequest& request) { return answer(request.path, request); });
}

// Lets callers pass either an address returned by publish() or a bare path: both end up as the
// same map key.
std::string UpdateServer::path_of(const std::string& url_or_path) const {
  const std::string base = base_url();
  return url_or_path.rfind(base, 0) == 0 ? url_or_path.substr(base.size()) : url_or_path;
}

std::string UpdateServer::publish(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  // The counter is shared by all paths, so even an identical body gets a new ETag: "r1", then
  // "r2". The quotes are part of the value, as HTTP entity tags require.
  resources_[path] = Resource{std::move(body), "\"r" + std::to_string(++generation_) + "\""};
  return base_url() + path;
}

std::string UpdateServer::publish_manifest(const std::string& channel, const std::string& variant, std::string body) {
  return publish("/manifest-" + channel + "-" + variant + ".json", std::move(body));
}

std::string UpdateServer::publish_package(const std::string& name, std::string body) {
  return publish("/packages/" + name, std::move(body));
}

std::string UpdateServer::publish_filemap(const std::string& name, std::string body) {
  return publish("/filemaps/" + name, std::move(body));
}

std::string UpdateServer::publish_pool_file(std::string body) {
  // The digest must be taken before the body is moved away. A digest starting with "ab" is served
  // under /pool/ab/.
  const std::string digest = sha256_hex(body);
  return publish("/pool/" + digest.substr(0, 2) + "/" + digest + ".bin", std::move(body));
}

// New faults wait behind those still queued. They may be added before the path is published, since
// a 404 uses none up.
void UpdateServer::add_faults(const std::string& url_or_path, std::vector<UpdateFault> faults) {
  std::lock_guard lock(mutex_);
  auto& queue = faults_[path_of(url_or_path)];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

std::size_t UpdateServer::requests(const std::string& url_or_path) const { return http_.count(path_of(url_or_path)); }

std::uint64_t UpdateServer::bytes_sent(const std::string& url_or_path) const {
  std::lock_guard lock(mutex_);
  auto it = bytes_sent_.find(path_of(url_or_path));
  return it == bytes_sent_.end() ? 0 : it->second;
}

std::size_t UpdateServer::pool_requests() const {
  std::size_t n = 0;
  for (const auto& r : http_.requests()) n += r.path.rfind("/pool/", 0) == 0;
  return n;
}

std::uint64_t UpdateServer::pool_bytes_sent() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [path, bytes] : bytes_sent_) n += path.rfind("/pool/", 0) == 0 ? bytes : 0;
  return n;
}

HttpServerResponse UpdateServer::answer(const std::string& path, const HttpServerRequest& request) {
  std::unique_lock lock(mutex_);
  auto it = resources_.find(path);
  if (it == resources_.end()) return HttpServer::status_only(404);
  const Resource resource = it->second;
  std::optional<UpdateFault> fault;
  // The fault is spent on this request even if it turns out to have no effect, such as a corrupt
  // offset past the end.
  if (auto f = faults_.find(path); f != faults_.end() && !f->second.empty()) {
    fault = f->second.front();
    f->second.pop_front();
  }

  if (fault && fault->kind == UpdateFault::Kind::status) return HttpServer::status_only(fault->status);
  std::string body = resource.body;
  // The flip comes before the range is cut, so the offset counts from the start of the whole
  // resource. With offset 10, a range starting at 20 does not contain the flipped byte.
  if (fault && fault->kind == UpdateFault::Kind::corrupt && fault->offset < body.size())
    body[fault->offset] = static_cast<char>(~body[fault->offset]);

  HttpServerResponse response;
  response.headers = {{"ETag", resource.etag}, {"Last-Modified", LAST_MODIFIED}, {"Accept-Ranges", "bytes"}};
  const auto range = request.header("range");
  const auto if_range = request.header("if-range");
  // A stale If-Range falls through to a 200 with the whole body, so a client cannot join parts of
  // two versions.
  const bool range_applies = range && range->rfind("bytes=", 0) == 0 &&
                             (!fault || fault->kind != UpdateFault::Kind::ignore_range) &&
                             (!if_range || *if_range == resource.etag || *if_range == LAST_MODIFIED);
  if (range_applies) {
    // Parsing starts after "bytes=" and stops at the dash, so "bytes=40-" gives 40. The answer
    // then runs to the end of the body.
    const std::size_t first = std::strtoull(range->c_str() + 6, nullptr, 10);
    if (first >= body.size()) {
      response.status = 416;
      response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
      return response;
    }
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(body.size() - 1) + "/" +
                                                       std::to_string(body.size()));
    body = body.substr(first);
  }
  std::size_t sent = body.size();
  // From here offsets count within the part being sent. For 100 bytes and a range from 40, a cut
  // at 25 ends after resource byte 64.
  if (fault) {
    switch (fault->kind) {
      case UpdateFault::Kind::cut:
        response.drop_after = fault->offset;
        sent = std::min(sent, fault->offset);
        break;
      case UpdateFault::Kind::stall:
        response.stall_after = fault->offset;
        response.stall_for = std::chrono::seconds(30);
        sent = std::min(sent, fault->offset);
        break;
      case UpdateFault::Kind::short_length:
        response.omit_content_length = true;
        response.headers.emplace_back("Content-Length", std::to_string(fault->offset));
        break;
      case UpdateFault::Kind::long_length:
        response.omit_content_length = true;
        response.headers.emplace_back("Content-Length", std::to_string(body.size() + fault->offset));
        break;
      default: break;
    }
  }
  // Counts what the reply is set up to send, before the transfer; the 404, status-fault and 416
  // answers returned earlier add nothing.
  bytes_sent_[path] += sent;
  response.body = std::move(body);
  return response;
}

}  // namespace delvanook::test
