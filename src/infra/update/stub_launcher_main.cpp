// The stub launcher of a side-by-side installation ("DelvaNook.exe"): counts the boot of a
// version under trial, rolls back after failed boots, and runs the version current.txt names.
// The update state file is named by "--state-file PATH" or DELVANOOK_UPDATE_STATE_FILE, else it
// is the one in the program's data directory; other arguments go to the program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/update/launcher_contract.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  try {
    std::vector<std::string> forward;
    fs::path state_file;
    if (const char* env = std::getenv("DELVANOOK_UPDATE_STATE_FILE"); env && *env) state_file = env;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--state-file" && i + 1 < argc) {
        state_file = argv[++i];
      } else {
        forward.emplace_back(argv[i]);
      }
    }
    if (state_file.empty()) state_file = delvanook::default_update_state_path();
    const fs::path root = fs::canonical("/proc/self/exe").parent_path();
    auto exe = delvanook::prepare_launch(root, state_file);
    if (!exe.ok()) {
      std::fprintf(stderr, "launcher: %s\n", exe.message().c_str());
      return 1;
    }
    std::vector<std::string> args = {exe->string()};
    args.insert(args.end(), forward.begin(), forward.end());
    std::vector<char*> c_args;
    for (std::string& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    ::execv(c_args[0], c_args.data());
    std::perror("launcher: exec");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "launcher: %s\n", e.what());
    return 1;
  }
}
