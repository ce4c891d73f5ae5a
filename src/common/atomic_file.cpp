/*
 * Replaces, renames and reads whole files, with one branch for Windows and one for POSIX systems.
 * atomic_write_file fills a temporary sibling, closes it and passes it to replace_file, which puts
 * it over the target; a failure on the way removes the sibling and throws. read_file throws in the
 * same style through fail, while rename_no_replace reports through its error code.
 */
#include "common/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace delvanook {

namespace fs = std::filesystem;

// Appends to the full name, so "a.json" becomes "a.json.tmp" and stays in the same directory,
// which a rename without copying needs. The name is fixed per target, so two simultaneous writers
// of one target would share it.
fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

namespace {

// Takes the errno value as an argument, so that nothing called while the message is built can
// change it.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

#if !defined(_WIN32)
// write may accept fewer bytes than asked, so the loop moves on by what was taken: 10 bytes left
// with 4 written leaves 6. A signal before any byte was written (EINTR) just repeats the call.
void write_all(int fd, std::string_view content, const fs::path& path) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}
#endif

#if defined(_WIN32)
// Windows refuses to replace a file that another handle holds open without delete sharing (a
// reader of the settings in this or another process, a virus scanner): such readers let go
// within moments, so the replacement is retried for up to half a second.
void replace_file(const fs::path& tmp, const fs::path& target, std::error_code& ec) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ec.clear();
      return;
    }
    const DWORD err = GetLastError();
    ec.assign(static_cast<int>(err), std::system_category());
    // Other errors will not pass by waiting and return at once. Attempts 0 to 49 each sleep 10 ms;
    // attempt 50 gives up with the last error in ec.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50) return;
    Sleep(10);
  }
}
#else
void replace_file(const fs::path& tmp, const fs::path& target, std::error_code& ec) {
  fs::rename(tmp, target, ec);
}
#endif

}  // namespace

void atomic_write_file(const fs::path& target, std::string_view content) {
  std::error_code ec;
  // The result is not checked here: if the directory is missing, creating the temporary file fails
  // and names the path.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const fs::path tmp = temp_path_for(target);
#if !defined(_WIN32)
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", tmp, errno);
  try {
    write_all(fd, content, tmp);
    // Must precede the rename; otherwise a crash could leave the target's name on data that never
    // reached the disk.
    if (::fsync(fd) != 0) fail("cannot flush", tmp, errno);
  } catch (...) {
    ::close(fd);
    fs::remove(tmp, ec);
    throw;
  }
  if (::close(fd) != 0) {
    // Saved before the removal, which may overwrite errno.
    int err = errno;
    fs::remove(tmp, ec);
    fail("cannot close", tmp, err);
  }
#else
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      throw std::runtime_error(fmt::format("cannot write {}", tmp));
    }
  }
#endif
  replace_file(tmp, target, ec);
  if (ec) {
    // A separate code, because ec still holds the reason for the message below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error(fmt::format("cannot replace {}: {}", target, ec.message()));
  }
}

std::string read_file(const fs::path& path) {
#if defined(_WIN32)
  // Shares delete access, so that a writer can replace the file while it is read here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // fail describes errno values, so the Windows code is reduced to "not found" or "access
    // denied".
    fail("cannot open", path, err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES);
  }
  std::string data;
  char buffer[65536];
  DWORD n = 0;
  BOOL ok;
  while ((ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr)) && n > 0) data.append(buffer, n);
  CloseHandle(h);
  // The loop ends on a successful read of zero bytes, the end of the file, or on a failed read; ok
  // tells them apart.
  if (!ok) fail("cannot read", path, EIO);
  return data;
#else
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so zero is replaced by ENOENT.
  if (!in) fail("cannot open", path, errno ? errno : ENOENT);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read", path, errno);
  return data;
#endif
}

bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& error) noexcept {
  error.clear();
#if defined(_WIN32)
  // Without the replace flag the call fails when `to` exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD code = ::GetLastError();
  // Both codes become the portable file_exists, so callers can test for one value on either
  // platform.
  error = (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
              ? std::make_error_code(std::errc::file_exists)
              : std::error_code(static_cast<int>(code), std::system_category());
  return false;
#else
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two mean that the kernel or file system does not support the flag, so the next method is
  // tried; other errors are final.
  if (errno != EINVAL && errno != ENOSYS) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
#endif
  // A hard link fails when the name is taken; the old name goes once the new one exists.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) {
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  // File systems without hard links: check, then rename.
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link also counts as taken.
  if (fs::exists(fs::symlink_status(to, ec))) {
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  error = std::error_code(errno, std::generic_category());
  return false;
#endif
}

}  // namespace delvanook
