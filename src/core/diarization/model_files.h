#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Where the diarization models are looked up besides explicit paths: the model mirror's cache
// and single-file downloads from the model hub. The application fills these from its model
// downloader; left empty, those routes are skipped.
// Thread-safety: a value type; the functions must be safe to call from any thread.

namespace delvanook {

struct ModelFileSource {
  // Cached mirror folder of a repository id, or absent.
  std::function<std::optional<std::filesystem::path>(const std::string& repo_id)> mirror_dir;
  // One file of a hub repository, downloaded or taken from the hub cache, or absent.
  std::function<std::optional<std::filesystem::path>(const std::string& repo_id, const std::string& file)>
      hub_file;
};

}  // namespace delvanook
