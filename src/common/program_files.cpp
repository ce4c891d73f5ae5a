/*
 * Locates the running executable and, from its folder, the files that belong to it; an empty path
 * from one step makes the next give up.
 */
#include "common/program_files.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace delvanook {

namespace fs = std::filesystem;

fs::path program_path() {
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__linux__)
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#else
  return {};
#endif
}

fs::path program_dir() {
  const fs::path exe = program_path();
  return exe.empty() ? fs::path() : exe.parent_path();
}

std::optional<fs::path> find_program_file(const fs::path& relative) {
  const fs::path dir = program_dir();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  // From /opt/x/bin, "assets" is tried as /opt/x/bin/assets, then as
  // /opt/x/share/delvanook/assets.
  for (const fs::path& candidate : {dir / relative, dir.parent_path() / "share" / INSTALLED_SHARE_NAME / relative})
    if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace delvanook
