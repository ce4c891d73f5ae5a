// A stand-in for the program in update tests: one binary installed as every version. It reads
// its version from "_internal/version.txt" beside it and what to do from "_internal/mode.txt":
// "healthy" runs the start-up check and marks itself healthy at once, "crash" aborts,
// "silent" exits before its heartbeat. Each run appends "{version} {mode}" to the file named by
// DELVANOOK_STAND_IN_LOG; the data directory is DELVANOOK_STAND_IN_APPDATA.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "infra/update/update_checker.h"
#include "infra/update/update_state.h"

namespace {

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::canonical("/proc/self/exe").parent_path();
  const std::string version = first_line(dir / "_internal/version.txt");
  const std::string mode = first_line(dir / "_internal/mode.txt");
  const char* log = std::getenv("DELVANOOK_STAND_IN_LOG");
  const char* appdata = std::getenv("DELVANOOK_STAND_IN_APPDATA");
  if (!log || !appdata) return 2;
  {
    std::ofstream out(log, std::ios::app);
    out << version << " " << mode << "\n";
  }
  if (mode == "crash") std::abort();
  if (mode == "silent") return 0;
  delvanook::perform_startup_rollback_check(appdata, version);
  delvanook::mark_healthy(appdata, version, dir.parent_path().parent_path());
  return 0;
}
