#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace delvanook {

// A file sink that rotates by size the way the application's log has always
// rotated: before a record would push the file past `max_bytes`, the file is
// renamed to "{name}.1", older copies shift to ".2", ".3", ... and the oldest
// beyond `backup_count` is deleted. A single record larger than the limit is
// still written, to a fresh file. Thread-safe (spdlog's sink mutex).
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backup_count);
  ~RotatingFileSink() override;

  const std::filesystem::path& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_();
  void rotate_();

  std::filesystem::path path_;
  std::size_t max_bytes_;
  int backup_count_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace delvanook
