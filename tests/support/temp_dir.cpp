#include "support/temp_dir.h"

#include "common/atomic_file.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace delvanook::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << prefix << std::hex << rng();
    fs::path candidate = fs::temp_directory_path() / name.str();
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_text(const fs::path& path) {
#if defined(_WIN32)
  // A plain stream there neither shares delete access (so it would block a writer's atomic
  // replace) nor opens while a replace is under way; read as the program does.
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
#else
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
#endif
}

namespace {

void set_env(const std::string& name, const char* value) {
#if defined(_WIN32)
  // Values are UTF-8; the narrow call would read them in the ANSI code page. An empty value
  // removes the variable there, as unsetenv would.
  auto wide = [](const char* utf8) {
    std::wstring out(std::strlen(utf8), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), static_cast<int>(out.size() + 1));
    out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    return out;
  };
  _wputenv_s(wide(name.c_str()).c_str(), wide(value ? value : "").c_str());
#else
  if (value) setenv(name.c_str(), value, 1);
  else unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_, had_ ? old_.c_str() : nullptr);
}

}  // namespace delvanook::test
