#pragma once

#include "infra/update/launcher_contract.h"

namespace delvanook {

// The restart helper's process calls on POSIX systems: waits by polling the process id,
// ends a process with SIGTERM and then SIGKILL, starts the new version detached.
// Not thread-safe (one helper run uses it).
class PosixHelperOps final : public HelperProcessOps {
 public:
  bool wait_for_exit(std::int64_t pid, double timeout_sec) override;
  void terminate(std::int64_t pid) override;
  Status start(const std::filesystem::path& executable, const std::filesystem::path& working_dir) override;
};

}  // namespace delvanook
