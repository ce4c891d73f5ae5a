#pragma once

#include <filesystem>
#include <string>

namespace delvanook {

// The system's conventional directories for the program.
// Thread-safety: implementations accept calls from any thread.
class AppPaths {
 public:
  virtual ~AppPaths() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Configuration, voice prints, meetings, transcripts, queues and update state. Created
  // (with parents) when missing.
  virtual std::filesystem::path app_data_dir() const = 0;
  // Models and other downloads that can be fetched again. Created when missing.
  virtual std::filesystem::path cache_dir() const = 0;
  // Log files and crash files awaiting upload. Created when missing.
  virtual std::filesystem::path logs_dir() const = 0;
  // The file from which the stub launcher reads the version to run. Not created.
  virtual std::filesystem::path installed_version_file() const = 0;
};

}  // namespace delvanook
