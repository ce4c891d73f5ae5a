#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/logging.h"

namespace delvanook::test {

// Collects what one named logger writes while the object lives (message text only).
// Not thread-safe to construct or destroy while the logger is in use elsewhere.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(get_logger(logger_name)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    sink_->set_pattern("%l|%v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "level|message", e.g. "warning|...".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // True when some line contains `text`.
  bool contains(const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace delvanook::test
