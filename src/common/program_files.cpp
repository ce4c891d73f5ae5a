#include "common/program_files.h"

#include <system_error>

namespace delvanook {

namespace fs = std::filesystem;

fs::path program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

std::optional<fs::path> find_program_file(const fs::path& relative) {
  const fs::path dir = program_dir();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  for (const fs::path& candidate : {dir / relative, dir.parent_path() / "share" / INSTALLED_SHARE_NAME / relative})
    if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace delvanook
