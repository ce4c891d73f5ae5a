// Personal data pushed through every way text reaches a crash event must not reach the
// collector; the words that make a report useful must.
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/crash/crash_reporter.h"
#include "common/clock.h"
#include "common/logging.h"
#include "support/crash_collector.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

struct Leak {
  // What reaches the event.
  const char* text;
  // What must not show in anything the collector receives.
  const char* secret;
};

// Each entry's secret part is unique across the table, so a hit names the entry.
const Leak LEAKS[] = {
    // E-mail addresses.
    {"contact ivan.petrov@example.com now", "ivan.petrov@example.com"},
    {"from: olga_k+news@mail.ru", "olga_k+news"},
    {"j.smith@corp-mail.co.uk bounced", "j.smith@corp"},
    {"user=андрей@почта.рф", "андрей@почта"},
    // Phone numbers.
    {"call +7 (912) 345-67-89 back", "345-67-89"},
    {"phone +1 415 555 0199", "555 0199"},
    {"hotline 8-800-555-35-35", "555-35-35"},
    {"+44 20 7946 0958 is busy", "7946 0958"},
    {"sms to 89123456789", "89123456789"},
    // Card-like numbers.
    {"card 4111 1111 1111 1111 declined", "1111 1111 1111"},
    {"pan=5500-0000-0000-0004", "0000-0000-0004"},
    {"amex 378282246310005", "378282246310005"},
    {"6011000990139424 expired", "6011000990139424"},
    // User names inside home paths.
    {R"(C:\Users\ivan.sidorov\Documents\report.docx)", "ivan.sidorov"},
    {R"(c:/users/Dmitriy_S/AppData/Local/x.log)", "Dmitriy_S"},
    {"/Users/annasmith/Library/Logs/DelvaNook/a.log", "annasmith"},
    {"/home/olgakuz/meetings/2026-05-08/mic.wav", "olgakuz"},
    {"/home/tester/.config/delvanook/config.json", "/home/tester"},
    {R"(D:\USERS\Marina.V\Desktop)", "Marina.V"},
    // Tokens and keys.
    {"token ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c6912E7710"},
    {"key sk-live-4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc"},
    {"aws_access_key_id=AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"},
    {"password=hunter2!", "hunter2"},
    {"Authorization: Bearer abcdef123456ghijkl", "abcdef123456ghijkl"},
    {"api_key: 9f8e7d6c5b4a", "9f8e7d6c5b4a"},
    {"GET https://admin:s3cr3tP4ss@db.internal/x", "s3cr3tP4ss"},
    {"jwt eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
     "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
    {"-----BEGIN RSA PRIVATE KEY----- MIIEowIBAAKCAQEAvWq8q1pN7ZmD2p7Vm5uTtYkLqH3fJxZ0aQwErTyUiOp -----END",
     "MIIEowIBAAKCAQEAvWq8q1pN7ZmD2p7Vm5uTtYk"},
    {"session_id=a1b2c3d4e5", "a1b2c3d4e5"},
    // IP addresses.
    {"connect to 192.168.1.42 refused", "192.168.1.42"},
    {"peer 10.0.0.7:8080 reset", "10.0.0.7"},
    {"v6 2001:db8:85a3::8a2e:370:7334 down", "8a2e:370:7334"},
    {"link fe80::1ff:fe23:4567:890a", "fe23:4567:890a"},
    // Dictated sentences.
    {"Привет, позвони маме завтра в семь", "позвони маме"},
    {"Купить молоко и хлеб по дороге домой", "молоко"},
    {"Встреча с Петровым перенесена на пятницу", "Петровым"},
    {"текст: «перевести деньги Сергею до обеда»", "Сергею"},
    {"inserted 'please send the quarterly report to my boss'", "quarterly report"},
    {"paste failed for \"meet me at the cafe on Baker Street\"", "Baker Street"},
    {"typed “my new pin is the year my daughter was born”", "my daughter"},
    {"Ok, so the diagnosis came back, 'it is benign after all, thank god'", "benign after all"},
};

// What a report needs: module names, error kinds, versions.
const char* const READABLE[] = {
    "ModelLoading", "kind=unavailable", "PortAudio error -9996", "onnxruntime 1.29.0", "HTTP 503",
    "open_input_stream", "config.json", "version 2.1.0",
};

class LeakCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = setup_logging({logs_.path(), false});
    CrashReporterWiring w;
    w.terminate_hook = false;
    w.fault_dump = false;
    w.log_sink = true;
    w.sender_thread = false;
    w.install_id = [] { return std::string("0123456789abcdef"); };
    w.scrubber = Scrubber("/home/tester", false);
    w.clock = &clock_;
    reporter_ = std::make_unique<CrashReporter>(w);
    CrashReporterSettings s;
    s.version = "2.1.0";
    s.endpoint = collector_.endpoint();
    s.queue_dir = dir_ / "crashreports";
    s.fault_log = dir_ / "faulthandler.log";
    s.pre_init_dir = dir_ / "crashreports";
    s.log_file = log_file_;
    reporter_->init(s);
  }
  void TearDown() override {
    reporter_->shutdown();
    shutdown_logging();
  }

  // Every route into an event, for one text.
  void push_everywhere(const std::string& text) {
    // A breadcrumb and a raw log line: they reach events only through the log tail.
    get_logger("tray")->info("menu action: {}", text);
    {
      std::ofstream raw(log_file_, std::ios::app);
      raw << "2026-05-08 10:00:00,000 - platform - INFO - " << text << "\n";
    }
    // An exception message, on its own and behind a log record.
    const auto error = std::make_exception_ptr(std::runtime_error("operation failed: " + text));
    reporter_->capture_exception(error, "error", "worker");
    log_with_exception(*get_logger("meeting"), spdlog::level::err, error, "segment failed");
    // Log records of a normal and of transcript-zone loggers.
    get_logger("app")->error("cannot apply: {}", text);
    get_logger("inserter")->error("paste: {}", text);
    get_logger("text_normalizer.numbers")->critical("{}", text);
    log_with_exception(*get_logger("clipboard"), spdlog::level::err, error, "restore failed");
    // Tags and an explicit message.
    reporter_->add_tag("note", text);
    reporter_->capture_message(text, "info", {{"detail", text}, {"contact", text}});
  }

  std::vector<std::string> deliver() {
    reporter_->set_enabled(true);
    for (int i = 0; i < 2000 && reporter_->pending() > 0; ++i) reporter_->sender_step();
    return collector_.bodies();
  }

  test::TempDir dir_, logs_;
  fs::path log_file_;
  ManualClock clock_;
  test::CrashCollector collector_;
  std::unique_ptr<CrashReporter> reporter_;
};

TEST_F(LeakCorpus, NoPersonalDataReachesTheCollector) {
  static_assert(sizeof LEAKS / sizeof LEAKS[0] >= 40);
  // One text at a time: the queue keeps at most 50 events.
  std::vector<std::string> bodies;
  for (const auto& leak : LEAKS) {
    push_everywhere(leak.text);
    bodies = deliver();
  }
  // Per text: exception, its log record, the normal log record, the zone record with an
  // exception (redacted), the message. The zone records without one yield nothing.
  EXPECT_EQ(bodies.size(), 5 * (sizeof LEAKS / sizeof LEAKS[0]));
  EXPECT_EQ(collector_.events().size(), bodies.size());
  std::size_t with_tail = 0;
  for (const auto& body : bodies) {
    for (const auto& leak : LEAKS) EXPECT_EQ(body.find(leak.secret), std::string::npos) << leak.text << "\n" << body;
    with_tail += body.find("\"log_tail\"") != std::string::npos;
  }
  EXPECT_EQ(with_tail, bodies.size());  // the tail route was really taken
}

TEST_F(LeakCorpus, WhatAReportNeedsStaysReadable) {
  std::vector<std::string> bodies;
  for (const char* text : READABLE) {
    push_everywhere(text);
    bodies = deliver();
  }
  ASSERT_FALSE(bodies.empty());
  for (const char* text : READABLE) {
    std::size_t found = 0;
    for (const auto& body : bodies) found += body.find(text) != std::string::npos;
    // Every route but the redacted zone one keeps it (and the tails repeat it).
    EXPECT_GE(found, 4u) << text;
  }
  // Event metadata is never scrubbed away.
  const auto events = collector_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].json["app"]["version"], "2.1.0");
  EXPECT_EQ(events[0].json["type"], "std::runtime_error");
}

}  // namespace
}  // namespace delvanook
