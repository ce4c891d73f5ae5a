#pragma once

#include <memory>
#include <string>

#include "app/context/components.h"
#include "app/crash/crash_reporter.h"
#include "app/crash/diagnostic_snapshot.h"
#include "infra/audio/audio_devices.h"

// The crash reporter and the diagnostic snapshot as the controller and main reach them.

namespace delvanook {

// CrashReporting over a CrashReporter. Thread-safety: thread-safe, as the reporter.
class CrashReporterAdapter final : public CrashReporting {
 public:
  explicit CrashReporterAdapter(std::shared_ptr<CrashReporter> reporter) : reporter_(std::move(reporter)) {}
  void init(const InitOptions& options) override;
  std::optional<bool> ask_consent() override { return CrashReporter::ask_consent(); }
  void set_enabled(bool enabled) override { reporter_->set_enabled(enabled); }
  void set_tag(const std::string& key, const std::string& value) override { reporter_->add_tag(key, value); }
  void capture_message(const std::string& text, const std::string& level,
                       const std::map<std::string, std::string>& tags) override {
    reporter_->capture_message(text, level, tags);
  }
  std::filesystem::path crash_dir() const override { return reporter_->crash_dir(); }
  void flush_pending(double timeout_sec) override { reporter_->flush_pending(timeout_sec); }
  bool send_test_report() override { return reporter_->send_test_report(); }
  const std::shared_ptr<CrashReporter>& reporter() const { return reporter_; }

 private:
  std::shared_ptr<CrashReporter> reporter_;
};

// Snapshot sources over the audio-device layer and the configuration file.
SnapshotSources snapshot_sources(std::shared_ptr<AudioDevices> audio);

}  // namespace delvanook
