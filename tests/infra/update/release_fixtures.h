#pragma once

// Building blocks of the updater tests: full packages as zip archives, release folders and
// small side-by-side installations on disk.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <zip.h>

#include "infra/update/content_pool.h"
#include "infra/update/filemap.h"
#include "infra/update/launcher_contract.h"
#include "support/temp_dir.h"

namespace delvanook::test {

// Writes a zip archive holding `members` (name → content), stored uncompressed or deflated.
inline void write_zip(const std::filesystem::path& path, const std::map<std::string, std::string>& members,
                      bool deflate = true) {
  std::filesystem::create_directories(path.parent_path());
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, content] : members) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, deflate ? Z_DEFLATED : 0,
                              deflate ? Z_DEFAULT_COMPRESSION : 0, 1) != ZIP_OK ||
        zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("cannot write " + name);
    }
  }
  zipClose(zip, nullptr);
}

// The files of one release of the program, relative to its version directory.
inline std::map<std::string, std::string> release_files(const std::string& version) {
  return {
      {REAL_EXECUTABLE_NAME, "program " + version},
      {"_internal/runtime.so", std::string(20'000, 'r')},
      {"_internal/models/readme.txt", "shared by every version"},
      {"_internal/version.txt", version},
  };
}

// The full package of `files` as `version`: the whole installation, as the release builds it.
inline std::map<std::string, std::string> full_package(const std::string& version,
                                                       const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> members = {
      {STUB_LAUNCHER_NAME, "stub"}, {RESTART_HELPER_NAME, "helper"}, {CURRENT_VERSION_FILE, version + "\n"}};
  for (const auto& [rel, content] : files) members["versions/" + version + "/" + rel] = content;
  return members;
}

inline Filemap filemap_of(const std::filesystem::path& scratch, const std::string& version,
                          const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) write_text(scratch / rel, content);
  Filemap map = filemap_for_folder(scratch, version);
  std::filesystem::remove_all(scratch);
  return map;
}

// A side-by-side installation with `version` installed from the pool and current.
inline SideBySideLayout make_install(const std::filesystem::path& root, const std::string& version,
                                     const std::map<std::string, std::string>& files) {
  const SideBySideLayout layout{root};
  write_text(layout.stub_launcher(), "stub");
  write_text(layout.restart_helper(), "helper");
  for (const auto& [rel, content] : files) {
    const std::filesystem::path source = root / "scratch" / rel;
    write_text(source, content);
    link_into_version(add_file_to_pool(layout.pool(), source).path, layout.version_dir(version), rel);
  }
  std::filesystem::remove_all(root / "scratch");
  if (!write_current_version(root, version).ok()) throw std::runtime_error("cannot make " + version + " current");
  return layout;
}

// True when the version directory holds exactly `files`, byte for byte.
inline bool tree_matches(const std::filesystem::path& version_dir, const std::map<std::string, std::string>& files) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(version_dir))
    if (entry.is_regular_file()) ++count;
  if (count != files.size()) return false;
  for (const auto& [rel, content] : files)
    if (read_text(version_dir / rel) != content) return false;
  return true;
}

}  // namespace delvanook::test
