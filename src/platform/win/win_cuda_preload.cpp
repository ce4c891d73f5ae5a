/*
 * Loads the CUDA libraries into the process by walking each location and, inside it, each group
 * folder. An existing "bin" folder is registered as a DLL directory before its files are loaded,
 * so that libraries depending on one another can be found there. Two sets carry state across the
 * whole walk, one for folders already handled and one for file names already loaded. A folder or
 * file that fails is logged at debug level and the walk goes on.
 */
#include "platform/win/win_cuda_preload.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <system_error>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::string lower_utf8(const fs::path& path) { return text::to_lower(utf8_of(path)); }

std::vector<fs::path> dlls_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error ends the walk and keeps the files found so far; a folder that cannot be opened gives
  // an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (text::to_lower_ascii(utf8_of(it->path().extension())) == ".dll" && it->is_regular_file(ec))
      out.push_back(it->path());
  }
  // Directory iteration has no defined order, so sorting makes the load order repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<fs::path> cuda_library_locations(const WinSystemApi& api) {
  std::vector<fs::path> out{api.executable_path().parent_path() / "nvidia"};
  if (const auto extra = api.environment(CUDA_LIBRARY_DIR_VARIABLE); extra && !extra->empty())
    out.push_back(path_from_utf8(*extra));
  return out;
}

int preload_cuda_dlls(WinSystemApi& api, const std::vector<fs::path>& locations) {
  auto log = get_logger("cuda_dll_preload");
  try {
    if (!api.can_add_dll_directories()) return 0;
    std::set<std::string> registered, loaded_names;
    int loaded = 0;
    for (const auto& location : locations) {
      for (const char* group : CUDA_LIBRARY_GROUPS) {
        const fs::path dir = location / group / "bin";
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        fs::path resolved = fs::weakly_canonical(fs::absolute(dir, ec), ec);
        if (ec) resolved = dir;
        // Two locations may lead to the same folder; the second visit is skipped, whatever its
        // letter case.
        if (!registered.insert(lower_utf8(resolved)).second) continue;
        if (const WinStatus added = api.add_dll_directory(resolved); !added.ok())
          log->debug("cuda_dll_preload: add_dir({}): {}", utf8_of(resolved), added.text());
        for (const auto& file : dlls_in(dir)) {
          const std::string name = lower_utf8(file.filename());
          if (loaded_names.count(name)) continue;
          if (const WinStatus status = api.load_library(file); !status.ok()) {
            log->debug("cuda_dll_preload: {}: {}", utf8_of(file.filename()), status.text());
            continue;
          }
          // Recorded only after a successful load, so a name that failed here is tried again from
          // a later folder.
          loaded_names.insert(name);
          ++loaded;
        }
      }
    }
    if (loaded > 0)
      log->info("cuda_dll_preload: force-loaded {} CUDA DLL(s) from {} dir(s)", loaded, registered.size());
    return loaded;
  } catch (const std::exception& e) {
    log->debug("cuda_dll_preload: {}", e.what());
    return 0;
  }
}

int preload_cuda_dlls() {
#if defined(_WIN32)
  const auto api = make_system_win_api();
  return preload_cuda_dlls(*api, cuda_library_locations(*api));
#else
  return 0;
#endif
}

}  // namespace delvanook
