#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "support/http_server.h"

// A model mirror and a minimal model-hub API played by one local test server.

namespace delvanook::test {

// Git blob id stand-in of a small file (the hub's "blobId"; not checked by the client).
inline std::string fake_blob_id(const std::string& content) {
  return fmt::format("{:016x}{:016x}", std::hash<std::string>{}(content), content.size());
}

class ModelServers {
 public:
  // Mirror folder address: mirror_base() + "/" + folder.
  std::string mirror_base() const { return server.base_url() + "/public/models"; }
  std::string mirror_path(const std::string& folder, const std::string& file) const {
    return "/public/models/" + folder + "/" + file;
  }

  void mirror_file(const std::string& folder, const std::string& file, const std::string& content) {
    server.serve(mirror_path(folder, file), content);
  }
  void mirror_files_json(const std::string& folder, const std::string& json) {
    server.serve(mirror_path(folder, "files.json"), json);
  }

  // A repository at `commit` whose "main" is that commit.
  void hub_repo(const std::string& repo_id, const std::string& commit,
                const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& [name, content] : files) {
      nlohmann::json sibling = {{"rfilename", name}, {"size", content.size()}};
      if (name.ends_with(".bin") || name.ends_with(".onnx")) {
        sibling["lfs"] = {{"sha256", sha256_hex(content)}, {"size", content.size()}};
      } else {
        sibling["blobId"] = fake_blob_id(content);
      }
      siblings.push_back(sibling);
      server.serve("/" + repo_id + "/resolve/" + commit + "/" + name, content);
    }
    hub_listing(repo_id, nlohmann::json{{"sha", commit}, {"siblings", siblings}}.dump());
  }
  // Serves `body` for one file of a repository instead of what its listing describes.
  void hub_serve(const std::string& repo_id, const std::string& commit, const std::string& file,
                 const std::string& body) {
    server.serve("/" + repo_id + "/resolve/" + commit + "/" + file, body);
  }
  void hub_listing(const std::string& repo_id, const std::string& json) {
    server.route("/api/models/" + repo_id + "/revision/main", [json](const HttpServerRequest&) {
      HttpServerResponse response;
      response.body = json;
      return response;
    });
  }

  // Files requested from the resolve endpoint of a repository.
  std::size_t hub_fetches(const std::string& repo_id, const std::string& commit, const std::string& file) const {
    return server.count("/" + repo_id + "/resolve/" + commit + "/" + file);
  }

  HttpServer server;
};

}  // namespace delvanook::test
