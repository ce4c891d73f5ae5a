/*
 * Writes formatted log records to a file and moves it aside when the next record would push it
 * past a size limit. A running byte count decides this; it starts from the file's length on
 * opening and grows with each record.
 */
#include "common/rotating_file_sink.h"

#include <system_error>

#include <spdlog/common.h>

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-16 on Windows; the narrow fopen would take them in the ANSI code page.
std::FILE* open_file(const fs::path& path, const char* mode) {
#if defined(_WIN32)
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open_();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

void RotatingFileSink::open_() {
  file_ = open_file(path_, "ab");
  if (!file_) throw spdlog::spdlog_ex("cannot open log file " + path_.string(), errno);
  std::error_code ec;
  auto existing = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(existing);
}

void RotatingFileSink::rotate_() {
  // The file is closed before it is renamed, as Windows would refuse to rename it while it is open
  // here.
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  auto numbered = [this](int i) {
    fs::path p = path_;
    p += "." + std::to_string(i);
    return p;
  };
  if (backup_count_ > 0) {
    fs::remove(numbered(backup_count_), ec);
    // Works from the highest number down so that no backup overwrites another: with three backups,
    // .3 is removed, .2 becomes .3, .1 becomes .2, and the live file then becomes .1.
    for (int i = backup_count_ - 1; i >= 1; --i) {
      if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    fs::rename(path_, numbered(1), ec);
  } else {
    fs::remove(path_, ec);
  }
  open_();
  if (size_ > 0) {
    // The rename failed (another process holds the file): truncate rather than grow forever.
    std::fclose(file_);
    file_ = open_file(path_, "wb");
    if (!file_) throw spdlog::spdlog_ex("cannot reopen log file " + path_.string(), errno);
    size_ = 0;
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // With a limit of 100 and 90 bytes counted, a 10-byte record still fits and an 11-byte one
  // rotates. A limit of 0 turns rotation off, and an empty file takes even an oversized record,
  // since rotating would gain no room.
  if (max_bytes_ > 0 && size_ > 0 && size_ + formatted.size() > max_bytes_) rotate_();
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
  // Flush every record: the log is read after crashes.
  std::fflush(file_);
  size_ += formatted.size();
}

void RotatingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

}  // namespace delvanook
