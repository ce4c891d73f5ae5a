// The restart helper of a side-by-side installation ("updater.exe"): waits for the application
// to exit, makes the new version current and starts it.
#include <cstdio>
#include <string>
#include <vector>

#include "infra/update/launcher_contract.h"
#include "infra/update/posix_helper_ops.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto request = delvanook::parse_restart_helper_arguments(args);
    if (!request.ok()) {
      std::fprintf(stderr, "updater: %s\n", request.message().c_str());
      return 2;
    }
    delvanook::PosixHelperOps ops;
    if (delvanook::Status s = delvanook::apply_restart(*request, ops); !s.ok()) {
      std::fprintf(stderr, "updater: %s\n", s.message().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "updater: %s\n", e.what());
    return 1;
  }
}
