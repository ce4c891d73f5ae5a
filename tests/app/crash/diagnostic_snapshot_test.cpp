/*
 * Gathers devices, ports and settings into a JSON snapshot and sends it once per data folder, with
 * a marker file recording that it went out. The sources are callbacks that the tests can replace
 * with failing or missing ones, and the result goes to a capture callback that normally just
 * stores what it gets. One test puts a real CrashReporter behind that callback, to follow the
 * snapshot through scrubbing into a queued file.
 */
#include "app/crash/diagnostic_snapshot.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/crash/crash_reporter.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

struct Captured {
  std::string message, level;
  std::map<std::string, std::string> tags;
};

class Snapshot : public ::testing::Test {
 protected:
  SnapshotSources sources() {
    SnapshotSources s;
    // Reads mic_count_ when the snapshot is collected, not when sources() is called, so a test may
    // still change the count afterwards.
    s.inputs = [this] {
      std::vector<SnapshotInput> mics;
      for (int i = 0; i < mic_count_; ++i) mics.push_back({"Mic " + std::to_string(i), 2, 48000.0});
      return mics;
    };
    s.outputs = [] { return std::vector<SnapshotOutput>{{"Headphones", 2, true, true}}; };
    s.load_config = [] {
      Config c;
      c.asr_backend = "gigaam";
      // Only this token is set. The snapshot reports whether each token is present, so the audio
      // input one gives true and the system audio one false.
      c.audio_input_token = nlohmann::ordered_json{{"value", "x"}, {"platform", "mac"}};
      return c;
    };
    s.data_dir = dir_.path();
    return s;
  }
  SnapshotCapture capture() {
    return [this](const std::string& m, const std::string& l, const std::map<std::string, std::string>& t) {
      sent_.push_back({m, l, t});
    };
  }
  test::TempDir dir_;
  int mic_count_ = 3;
  std::vector<Captured> sent_;
};

TEST_F(Snapshot, SentOncePerInstallationUnlessForced) {
  EXPECT_TRUE(send_snapshot_once(sources(), capture()));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].message, "diagnostic_snapshot");
  EXPECT_EQ(sent_[0].level, "info");
  EXPECT_EQ(sent_[0].tags.at("schema"), SNAPSHOT_SCHEMA);
  const auto j = nlohmann::json::parse(sent_[0].tags.at("snapshot"));
  EXPECT_EQ(j["schema"], SNAPSHOT_SCHEMA);
  // The marker lies in the data folder, so the next call, though it gets fresh sources, finds it
  // and sends nothing.
  EXPECT_TRUE(fs::exists(dir_ / SNAPSHOT_MARKER_NAME));
  // The next start sends nothing; force does, and keeps the marker.
  EXPECT_FALSE(send_snapshot_once(sources(), capture()));
  EXPECT_TRUE(send_snapshot_once(sources(), capture(), true));
  EXPECT_TRUE(fs::exists(dir_ / SNAPSHOT_MARKER_NAME));
  EXPECT_EQ(sent_.size(), 2u);
  // Deleting the marker makes the next start send again.
  fs::remove(dir_ / SNAPSHOT_MARKER_NAME);
  EXPECT_TRUE(send_snapshot_once(sources(), capture()));
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(Snapshot, ContentAndLimits) {
  // Adapters registered by other tests in the same process would otherwise show up; after the
  // reset every port must read as unregistered.
  detail::reset_registry_for_tests();
  mic_count_ = 30;
  const auto j = collect_snapshot(sources());
  // The 30 microphones are cut to the limit from the end of the list, so "Mic 0" is still first.
  EXPECT_EQ(j["audio_devices"]["inputs"].size(), SNAPSHOT_MAX_DEVICES);
  EXPECT_EQ(j["audio_devices"]["inputs"][0]["name"], "Mic 0");
  EXPECT_EQ(j["audio_devices"]["outputs"][0]["is_headphones"], true);
  EXPECT_TRUE(j["audio_devices"]["errors"].empty());
  ASSERT_FALSE(j["ports"].empty());
  for (const auto& [port, adapter] : j["ports"].items()) EXPECT_EQ(adapter, UNREGISTERED) << port;
  EXPECT_EQ(j["config"]["asr_backend"], "gigaam");
  EXPECT_EQ(j["config"]["audio_input_token_present"], true);
  EXPECT_EQ(j["config"]["system_audio_token_present"], false);
  EXPECT_EQ(j["mac_frameworks"]["_skipped"], "non-darwin");
  EXPECT_EQ(j["os"]["system"], "linux");
}

TEST_F(Snapshot, FailingSourcesAreReportedNotFatal) {
  SnapshotSources s = sources();
  s.inputs = []() -> std::vector<SnapshotInput> { throw std::runtime_error(std::string(200, 'e')); };
  // A missing callback must end up as an entry in the error list, not as a call to an empty
  // function.
  s.outputs = nullptr;
  s.load_config = []() -> Config { throw std::invalid_argument("broken config"); };
  const auto j = collect_snapshot(s);
  ASSERT_EQ(j["audio_devices"]["errors"].size(), 2u);
  const std::string first = j["audio_devices"]["errors"][0];
  EXPECT_EQ(first.rfind("inputs: std::runtime_error: ", 0), 0u) << first;
  // Of the 200 characters in the exception text at most 82 bytes may follow the prefix, so a long
  // error cannot swell the snapshot.
  EXPECT_LE(first.size(), std::string("inputs: std::runtime_error: ").size() + 82);
  EXPECT_EQ(j["audio_devices"]["errors"][1].get<std::string>().rfind("outputs: ", 0), 0u);
  // A configuration failure is reported in its own section, which is why the device errors above
  // number two and not three.
  EXPECT_EQ(j["config"]["_error"], "std::invalid_argument: broken config");
  // A capture that fails: logged, false, no marker.
  EXPECT_FALSE(send_snapshot_once(s, [](auto&&...) { throw std::runtime_error("queue gone"); }));
  // With no marker written, a later start can try again.
  EXPECT_FALSE(fs::exists(dir_ / SNAPSHOT_MARKER_NAME));
}

TEST_F(Snapshot, ThroughTheReporterTheSnapshotTagIsScrubbedButNotCut) {
  CrashReporterWiring w;
  // With the sender thread off too, the event stays in the queue folder, where the test can read
  // it.
  w.terminate_hook = w.fault_dump = w.log_sink = w.sender_thread = false;
  w.install_id = [] { return std::string("0123456789abcdef"); };
  w.scrubber = Scrubber("/home/tester", false);
  CrashReporter reporter(w);
  CrashReporterSettings settings;
  settings.queue_dir = dir_ / "q";
  settings.pre_init_dir = dir_ / "q";
  settings.fault_log = dir_ / "faulthandler.log";
  reporter.init(settings);
  SnapshotSources s = sources();
  // Takes effect although sources() has already run. Twelve devices make the snapshot long enough
  // to pass the 200 characters checked below.
  mic_count_ = 12;
  s.outputs = [] { return std::vector<SnapshotOutput>{{"/home/olgakuz/virtual sink", 2, true, false}}; };
  ASSERT_TRUE(send_snapshot_once(s, [&](const std::string& m, const std::string& l,
                                        const std::map<std::string, std::string>& t) { reporter.capture_message(m, l, t); }));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "q")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const auto event = nlohmann::json::parse(test::read_text(files[0]));
  const std::string tag = event["tags"]["snapshot"];
  EXPECT_GT(tag.size(), 200u);
  EXPECT_EQ(tag.find("olgakuz"), std::string::npos);
  // Parsing throws if the tag was cut off anywhere, and the device count shows that no entry was
  // lost.
  const auto snapshot = nlohmann::json::parse(tag);  // still whole JSON
  EXPECT_EQ(snapshot["audio_devices"]["inputs"].size(), 12u);
  // Scrubbing replaces only the user name, so the rest of the device name is still readable.
  EXPECT_EQ(snapshot["audio_devices"]["outputs"][0]["name"], "/home/<USER>/virtual sink");
}

}  // namespace
}  // namespace delvanook
