#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace delvanook::test {

// One misbehaviour of the update server, used by the next request for a path.
struct UpdateFault {
  enum class Kind {
    status,        // answer `status` with no body
    cut,           // close the connection after `offset` body bytes (full length announced)
    stall,         // go silent after `offset` body bytes
    short_length,  // announce `offset` as Content-Length but send the whole body
    long_length,   // announce the body plus `offset` bytes, send the body, close
    ignore_range,  // answer 200 with the whole body even to a range request
    corrupt,       // flip the bits of the body byte at `offset`
  };
  Kind kind = Kind::status;
  int status = 500;
  std::size_t offset = 0;
};

// A local release server on 127.0.0.1 for updater tests: manifests at
// "/manifest-{channel}-{variant}.json", packages at "/packages/{name}" (ETag, Last-Modified,
// Range and If-Range), file maps at "/filemaps/{name}" and a content pool at
// "/pool/{first two digits}/{sha256}.bin". Faults are queued per path, one per request.
// Counts requests and body bytes sent per path. Thread-safe.
class UpdateServer {
 public:
  UpdateServer();

  std::string base_url() const { return http_.base_url(); }
  // The address of the pool, ending in "/".
  std::string pool_url() const { return base_url() + "/pool/"; }

  // Each returns the published resource's address.
  std::string publish_manifest(const std::string& channel, const std::string& variant, std::string body);
  // Publishing again under the same name changes the ETag.
  std::string publish_package(const std::string& name, std::string body);
  std::string publish_filemap(const std::string& name, std::string body);
  std::string publish_pool_file(std::string body);
  // Serves `body` at `path` like a package.
  std::string publish(const std::string& path, std::string body);

  // Queues faults for the next requests of the path of `url` (or of a path).
  void add_faults(const std::string& url_or_path, std::vector<UpdateFault> faults);

  std::size_t requests(const std::string& url_or_path) const;
  std::uint64_t bytes_sent(const std::string& url_or_path) const;
  // Totals over every pool file.
  std::size_t pool_requests() const;
  std::uint64_t pool_bytes_sent() const;
  // The requests received, in order.
  std::vector<HttpServerRequest> request_log() const { return http_.requests(); }

 private:
  struct Resource {
    std::string body;
    std::string etag;
  };
  HttpServerResponse answer(const std::string& path, const HttpServerRequest& request);
  std::string path_of(const std::string& url_or_path) const;

  HttpServer http_;
  mutable std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::map<std::string, std::deque<UpdateFault>> faults_;
  std::map<std::string, std::uint64_t> bytes_sent_;
  int generation_ = 0;
};

}  // namespace delvanook::test
