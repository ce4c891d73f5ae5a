/*
 * Follows crash events from their source (a message, a log record, an uncaught exception or a
 * leftover fault dump) to a JSON file in the queue folder, and from there over HTTP to a local
 * collector. By default the fixture switches off the hooks and the sender thread and supplies a
 * manual clock, so a test drives sending itself through sender_step() and then looks at the folder
 * or the collector. Settings take effect at init(), and uploads need set_enabled(true) as well. A
 * queued file goes once the server accepts or refuses it and stays while the failure looks
 * temporary.
 */
#include "app/crash/crash_reporter.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/logging.h"
#include "support/crash_collector.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

constexpr const char* INSTALL_ID = "0123456789abcdef";

// Lists the queued events, oldest first: names start with a 13-digit millisecond time, so sorting
// by path sorts by time. The error_code overload turns a missing folder into an empty list instead
// of an exception, and the extension check leaves out temporary files.
std::vector<fs::path> queued(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

nlohmann::json read_json(const fs::path& file) { return nlohmann::json::parse(test::read_text(file)); }

class CrashReporterTest : public ::testing::Test {
 protected:
  CrashReporterWiring wiring(bool log_sink = false) {
    CrashReporterWiring w;
    w.terminate_hook = false;
    w.fault_dump = false;
    w.log_sink = log_sink;
    // Without a thread, nothing is sent until the test calls sender_step(), so the state before
    // and after each step can be checked without races.
    w.sender_thread = false;
    w.install_id = [] { return std::string(INSTALL_ID); };
    w.scrubber = Scrubber("/home/tester", false);
    // A plain pointer to the fixture's clock. Reporters are locals of the test bodies, so they are
    // gone before the clock is.
    w.clock = &clock_;
    w.http_timeout_sec = 5.0;
    return w;
  }
  // Copies the fixture's fields as they are now; a test that wants log_file_ used must set it
  // before calling make().
  CrashReporterSettings settings() {
    CrashReporterSettings s;
    s.version = "2.1.0";
    s.variant = "cpu";
    s.channel = "beta";
    s.endpoint = collector_.endpoint();
    s.queue_dir = dir_ / "crashreports";
    s.fault_log = dir_ / "faulthandler.log";
    s.pre_init_dir = dir_ / "crashreports";
    s.log_file = log_file_;
    return s;
  }
  // Returns a reporter that has already been through init(). Files that init() or the first
  // sending step should find, such as a fault log or old queue entries, must be written before
  // this call.
  std::unique_ptr<CrashReporter> make(bool log_sink = false) {
    auto r = std::make_unique<CrashReporter>(wiring(log_sink));
    r->init(settings());
    return r;
  }
  // Runs the sender until it waits (or `turns` pass); the waits it asked for.
  std::vector<double> drive(CrashReporter& r, int turns = 20) {
    std::vector<double> waits;
    // A result of 0.0 means there may be more to do at once, a positive one is the number of
    // seconds to rest. The limit on turns keeps a sender that never rests from hanging the test.
    for (int i = 0; i < turns; ++i) {
      const double w = r.sender_step();
      waits.push_back(w);
      if (w > 0.0) break;
    }
    return waits;
  }
  fs::path queue() const { return dir_ / "crashreports"; }

  test::TempDir dir_;
  std::optional<fs::path> log_file_;
  test::CrashCollector collector_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1778234400))};  // 2026-05-08 10:00
};

// Before init() there are no settings, so captures are dropped, flushing does nothing, and
// crash_dir() answers with the default folder.
TEST_F(CrashReporterTest, BeforeInitNothingIsCapturedAndTheDefaultFolderIsReported) {
  CrashReporter r(wiring());
  r.capture_message("early", "error", {});
  r.flush_pending(5.0);
  EXPECT_EQ(r.crash_dir(), default_crash_dir());
  EXPECT_EQ(r.crash_dir().filename(), "crashreports");
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(CrashReporterTest, MessageEventHasTheWireShape) {
  auto r = make();
  r->add_tag("asr_backend", "gigaam");
  r->capture_message("feedback from café", "info", {{"kind", "feedback"}});
  const auto files = queued(queue());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.substr(0, 14), "1778234400000-");
  // The name is 13 digits of milliseconds, a dash, the 32-character event id and ".json": 51
  // characters. The id therefore starts at position 14, which is used below to compare it with the
  // event_id field.
  EXPECT_EQ(name.size(), 13 + 1 + 32 + 5);
  const std::string raw = test::read_text(files[0]);
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  // Finds a space after a key's colon, which compact JSON does not have. The message itself must
  // not contain ": " or this check would fail.
  EXPECT_EQ(raw.find(": "), std::string::npos);
  EXPECT_NE(raw.find("café"), std::string::npos);  // not \u-escaped
  // The ordered type keeps the keys as they stand in the file; the plain json type would sort them
  // and hide a changed order.
  const auto j = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{"event_id", "timestamp", "install_id", "app",   "runtime",     "level",
                                          "type",     "message",   "stack",      "thread", "tags", "fingerprint"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(name.substr(14, 32), j["event_id"]);
  EXPECT_EQ(j["timestamp"], "2026-05-08T10:00:00+00:00");
  EXPECT_EQ(j["install_id"], INSTALL_ID);
  EXPECT_EQ(j["app"], nlohmann::ordered_json({{"version", "2.1.0"}, {"variant", "cpu"}, {"channel", "beta"}}));
  for (const char* k : {"frozen", "os", "arch", "locale", "cxx_runtime"}) EXPECT_TRUE(j["runtime"].contains(k)) << k;
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["type"], "Message");
  EXPECT_EQ(j["message"], "feedback from café");
  EXPECT_TRUE(j["stack"].empty());
  EXPECT_EQ(j["thread"], "MainThread");
  // Tags set once with add_tag and tags given with the event end up in the same object.
  EXPECT_EQ(j["tags"], nlohmann::ordered_json({{"asr_backend", "gigaam"}, {"kind", "feedback"}}));
  // Computed without the message text, so different messages of this type share one fingerprint.
  EXPECT_EQ(j["fingerprint"], event_fingerprint("Message", {}));
  EXPECT_EQ(j["fingerprint"].get<std::string>().size(), 16u);
}

TEST_F(CrashReporterTest, SecondInitIsIgnoredWithAWarning) {
  test::LogCapture log("crash_reporter");
  auto r = make();
  CrashReporterSettings other = settings();
  other.version = "9.9.9";
  other.queue_dir = dir_ / "elsewhere";
  r->init(other);
  EXPECT_TRUE(log.contains("crash_reporter.init() called twice — ignored"));
  // The second call must not take effect even in part: both the folder and the version stay those
  // of the first.
  EXPECT_EQ(r->crash_dir(), queue());
  r->capture_message("x", "error", {});
  EXPECT_EQ(read_json(queued(queue()).at(0))["app"]["version"], "2.1.0");
}

TEST_F(CrashReporterTest, UploadWaitsForConsentThenSendsOldestFirst) {
  auto r = make();
  r->capture_message("first", "error", {});
  // Gives the second file a later name, 1778234401000 after 1778234400000. With equal times the
  // event ids would decide the order of sending.
  clock_.advance(1.0);
  r->capture_message("second", "error", {});
  EXPECT_EQ(r->sender_step(), 5.0);  // upload off: nothing leaves
  EXPECT_EQ(collector_.attempts(), 0u);
  EXPECT_EQ(queued(queue()).size(), 2u);
  r->set_enabled(std::optional<bool>{});  // absent counts as off
  EXPECT_EQ(r->sender_step(), 5.0);
  r->set_enabled(true);
  // No new capture is needed: files queued while upload was off go out once consent is given.
  drive(*r);
  const auto events = collector_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].json["message"], "first");
  EXPECT_EQ(events[1].json["message"], "second");
  EXPECT_EQ(events[0].user_agent, "DelvaNook/2.1.0 (cpu)");
  EXPECT_EQ(events[0].content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(queued(queue()).empty());
  // Nothing left: the idle scan runs and the sender rests.
  EXPECT_EQ(r->sender_step(), 10.0);
}

TEST_F(CrashReporterTest, LargeEventsAreGzippedSmallOnesAreNot) {
  auto r = make();
  r->set_enabled(true);
  std::string big;
  while (big.size() < 3000) big += "error detail ";
  // 1900 characters of message and three tags of 190 make 2470 characters even before the JSON
  // around them, which puts the event above 2048 bytes.
  r->capture_message(big.substr(0, 1900), "error", {{"a", big.substr(0, 190)}, {"b", big.substr(0, 190)},
                                                    {"c", big.substr(0, 190)}});
  r->capture_message("small", "error", {});
  drive(*r);
  const auto events = collector_.events();
  ASSERT_EQ(events.size(), 2u);
  // The collector reports the unpacked body; text this repetitive would be far smaller than 2048
  // bytes while compressed.
  EXPECT_GT(events[0].body.size(), 2048u);
  EXPECT_TRUE(events[0].gzipped);
  EXPECT_LT(events[1].body.size(), 2048u);
  EXPECT_FALSE(events[1].gzipped);
}

TEST_F(CrashReporterTest, ServerAnswersDecideWhetherTheFileStays) {
  struct Case {
    std::vector<int> statuses;
    bool kept;
  };
  // One sender_step() makes up to two attempts when the failure may pass. So {503, 503} uses both
  // and keeps the file, while {500} fails once, succeeds on the second attempt and removes it. A
  // 400 or 404 is final, and the file is dropped rather than sent again.
  const Case cases[] = {{{400}, false}, {{404}, false}, {{429, 429}, true}, {{503, 503}, true}, {{500, 500}, true},
                        {{500}, false}};  // one 500 then success on the second attempt
  for (const auto& c : cases) {
    // Each case gets its own folder and collector, so files and attempt counts do not carry over
    // from the case before.
    test::TempDir dir;
    test::CrashCollector collector;
    CrashReporter r(wiring());
    CrashReporterSettings s = settings();
    s.queue_dir = dir / "q";
    s.endpoint = collector.endpoint();
    r.init(s);
    r.set_enabled(true);
    r.capture_message("x", "error", {});
    // Can be set after the capture because nothing is sent before the sender_step() below.
    collector.script_statuses(c.statuses);
    const double wait = r.sender_step();
    SCOPED_TRACE(::testing::Message() << "first status " << c.statuses[0]);
    EXPECT_EQ(queued(dir / "q").size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(wait, CRASH_RETRY_INTERVAL_SEC);
      EXPECT_EQ(collector.attempts(), 2u);
      EXPECT_EQ(r.pending(), 1u);  // back on the queue for the next attempt
      // After the pause the collector is fine again: the same file goes out.
      EXPECT_EQ(r.sender_step(), 0.0);
      EXPECT_EQ(collector.events().size(), 1u);
    }
  }
}

TEST_F(CrashReporterTest, CollectorDownKeepsEventsAndBacksOff) {
  auto r = make();
  r->set_enabled(true);
  collector_.stop();
  r->capture_message("while down", "error", {});
  const double before = clock_.monotonic();
  EXPECT_EQ(r->sender_step(), CRASH_RETRY_INTERVAL_SEC);
  // The pause is taken on the manual clock, so it costs no real time and can be compared exactly.
  // One pause of 0.5 also shows that there were just two attempts.
  EXPECT_DOUBLE_EQ(clock_.monotonic() - before, 0.5);  // the pause between the two attempts
  EXPECT_EQ(queued(queue()).size(), 1u);
  EXPECT_EQ(r->pending(), 1u);
}

TEST_F(CrashReporterTest, CorruptQueuedFileIsRemovedWithALogLine) {
  test::LogCapture log("crash_reporter");
  fs::create_directories(queue());
  // Written before the reporter exists, with a name that sorts ahead of any new event, so it shows
  // that a broken file does not block those behind it.
  test::write_text(queue() / "0000000000001-corrupt.json", "{\"event_id\": \"abc\", trunc");
  auto r = make();
  r->set_enabled(true);
  r->capture_message("good", "error", {});
  drive(*r);
  EXPECT_TRUE(log.contains("removed corrupt file 0000000000001-corrupt.json"));
  EXPECT_TRUE(queued(queue()).empty());
  ASSERT_EQ(collector_.events().size(), 1u);
  EXPECT_EQ(collector_.events()[0].json["message"], "good");
  // The collector never saw the corrupt bytes.
  EXPECT_EQ(collector_.attempts(), 1u);
}

TEST_F(CrashReporterTest, QueueKeepsAtMostFiftyFilesDroppingTheOldest) {
  fs::create_directories(queue());
  // The files get ages one second apart, all in the past, so age and name agree on which is oldest
  // and the new event is the youngest either way.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 50; ++i) {
    const fs::path f = queue() / fmt::format("{:013}-{:032}.json", i, i);
    test::write_text(f, "{}");
    fs::last_write_time(f, base + std::chrono::seconds(i));
  }
  auto r = make();
  r->capture_message("new", "error", {});
  const auto files = queued(queue());
  // 50 old files and one new make 51, so exactly one has to go: number 0 is dropped and number 1
  // stays.
  EXPECT_EQ(files.size(), 50u);
  EXPECT_FALSE(fs::exists(queue() / fmt::format("{:013}-{:032}.json", 0, 0)));
  EXPECT_TRUE(fs::exists(queue() / fmt::format("{:013}-{:032}.json", 1, 1)));
}

TEST_F(CrashReporterTest, QueueByteCapDropsOldFiles) {
  fs::create_directories(queue());
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Three such files hold 6,000,000 bytes. Dropping the oldest leaves 4,000,000 plus the new
  // event, hence three files at the end.
  const std::string blob(2'000'000, 'x');
  for (int i = 0; i < 3; ++i) {
    const fs::path f = queue() / fmt::format("{:013}-big.json", i);
    test::write_text(f, blob);
    fs::last_write_time(f, base + std::chrono::seconds(i));
  }
  auto r = make();
  r->capture_message("new", "error", {});
  std::uintmax_t total = 0;
  for (const auto& f : queued(queue())) total += fs::file_size(f);
  // The extra 10,000 bytes leave room for the new event, whether or not it is counted when old
  // files are dropped.
  EXPECT_LT(total, CRASH_QUEUE_MAX_BYTES + 10'000);
  EXPECT_FALSE(fs::exists(queue() / fmt::format("{:013}-big.json", 0)));
  EXPECT_EQ(queued(queue()).size(), 3u);
}

TEST_F(CrashReporterTest, UnwritableQueueDropsEventsWithoutFailing) {
  test::LogCapture log("crash_reporter");
  auto r = make();
  // A folder nobody may write to (effective for ordinary users).
  ::chmod(queue().c_str(), 0555);
  r->capture_message("read-only", "error", {});
  ::chmod(queue().c_str(), 0755);
  // A full disk: every write fails with EFBIG, for root too.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Ignoring
  // it makes the write fail with EFBIG instead, as the test needs.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  // Only the soft limit is lowered; an ordinary process could not raise the hard limit again
  // afterwards.
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  r->capture_message("disk full", "error", {});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  // The "read-only" event may be here, since root can write to that folder, so the number of files
  // is not checked. Parsing throws on a half-written file, so this also shows that none was left.
  for (const auto& f : queued(queue())) EXPECT_NE(read_json(f)["message"], "disk full");
  EXPECT_TRUE(log.contains("crash event could not be written"));
  // No temporary file is left behind, and the reporter still works afterwards.
  for (const auto& e : fs::directory_iterator(queue())) EXPECT_NE(e.path().extension(), ".tmp");
  r->capture_message("after", "error", {});
  EXPECT_FALSE(queued(queue()).empty());
  // A queue "folder" that is a file: nothing is written, nothing throws.
  test::TempDir other;
  test::write_text(other / "file", "x");
  CrashReporter r2(wiring());
  CrashReporterSettings s = settings();
  s.queue_dir = other / "file";
  r2.init(s);
  r2.capture_message("nowhere", "error", {});
}

// Of the records logged after make(true), three become events: the model_loading error, the
// meeting exception and the transcriber exception with its text replaced. Plain errors from
// transcriber and its child logger give nothing, nor do the warning and the reporter's own logger.
TEST_F(CrashReporterTest, LogRecordsBecomeEventsExceptTranscriptZoneText) {
  test::TempDir logs;
  // Must come before make(true), which passes the path on in the settings. The next two lines give
  // the log tail one line it must leave out and one it may keep.
  log_file_ = setup_logging({logs.path(), false});
  get_logger("transcriber")->info("recognised: hello there");
  get_logger("app")->info("started");
  auto r = make(true);
  get_logger("model_loading")->error("model failed to load: {}", "timeout");
  get_logger("transcriber")->error("recognised: секретный текст");
  get_logger("transcriber.whisper")->critical("recognised: meet me at noon");
  // If the reporter's own errors became events, a failure to report could keep producing new ones.
  get_logger("crash_reporter.sender")->error("own failure");
  get_logger("app")->warn("just a warning");
  try {
    // The quoted part stands for dictated text: the meeting event below keeps the sentence but has
    // '<REDACTED:TEXT>' in its place.
    throw std::runtime_error("decoder state lost for 'dictated words in here'");
  } catch (...) {
    log_with_exception(*get_logger("transcriber"), spdlog::level::err, std::current_exception(), "while decoding");
    log_with_exception(*get_logger("meeting"), spdlog::level::critical, std::current_exception(), "segment failed");
  }
  shutdown_logging();
  const auto files = queued(queue());
  ASSERT_EQ(files.size(), 3u);
  std::vector<nlohmann::json> events;
  for (const auto& f : files) events.push_back(read_json(f));
  // The manual clock stands still, so all three names start with the same time and the file order
  // says nothing. Sorting by logger gives a fixed order: meeting, model_loading, transcriber.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return a["tags"]["logger"].template get<std::string>() < b["tags"]["logger"].template get<std::string>();
  });
  EXPECT_EQ(events[0]["tags"]["logger"], "meeting");
  EXPECT_EQ(events[0]["level"], "critical");
  EXPECT_EQ(events[0]["type"], "std::runtime_error");
  EXPECT_EQ(events[0]["message"], "decoder state lost for '<REDACTED:TEXT>'");
  EXPECT_FALSE(events[0]["stack"].empty());
  EXPECT_EQ(events[1]["tags"]["logger"], "model_loading");
  EXPECT_EQ(events[1]["type"], "LogRecord");
  EXPECT_EQ(events[1]["level"], "error");
  EXPECT_EQ(events[1]["message"], "model failed to load: timeout");
  EXPECT_EQ(events[2]["tags"]["logger"], "transcriber");
  EXPECT_EQ(events[2]["tags"]["redacted"], "transcript_zone");
  // For this logger the whole message is replaced, not just quoted parts, and the exception
  // arguments are left out. The type stays, so the failure can still be told apart.
  EXPECT_EQ(events[2]["message"], "<redacted: transcript-zone logger>");
  EXPECT_EQ(events[2]["type"], "std::runtime_error");
  EXPECT_FALSE(events[2].contains("exc_args"));
  // The log tail carries no transcript-zone line.
  for (const auto& e : events) {
    ASSERT_TRUE(e.contains("log_tail"));
    EXPECT_FALSE(e["log_tail"].empty());
    for (const auto& line : e["log_tail"]) {
      EXPECT_EQ(line.get<std::string>().find(" - transcriber"), std::string::npos) << line;
      EXPECT_EQ(line.get<std::string>().find("hello there"), std::string::npos) << line;
    }
  }
}

TEST_F(CrashReporterTest, UncaughtOnTheMainThreadGivesAFatalEventAndTheLogRecordEvent) {
  test::TempDir logs;
  setup_logging({logs.path(), false});
  auto r = make(true);
  std::exception_ptr error;
  try {
    throw std::system_error(std::make_error_code(std::errc::io_error), "write failed");
  } catch (...) {
    error = std::current_exception();
  }
  // One call leads to two events: a fatal one made directly and an error one that comes back
  // through the log sink, which make(true) switched on.
  EXPECT_TRUE(r->report_uncaught(error));
  shutdown_logging();
  const auto files = queued(queue());
  ASSERT_EQ(files.size(), 2u);
  // Keyed by level, because both files carry the same clock time and their order in the folder is
  // not fixed.
  std::map<std::string, nlohmann::json> by_level;
  for (const auto& f : files) {
    auto j = read_json(f);
    by_level[j["level"].get<std::string>()] = j;
  }
  ASSERT_TRUE(by_level.count("fatal"));
  ASSERT_TRUE(by_level.count("error"));
  EXPECT_EQ(by_level["fatal"]["thread"], "MainThread");
  EXPECT_EQ(by_level["fatal"]["type"], "std::system_error");
  // A system_error gives its code and category as strings; io_error is EIO, which is 5 on Linux,
  // in the generic category.
  EXPECT_EQ(by_level["fatal"]["exc_args"], nlohmann::json({"5", "generic"}));
  EXPECT_EQ(by_level["error"]["tags"]["logger"], UNCAUGHT_LOGGER);
  EXPECT_EQ(by_level["error"]["type"], "std::system_error");
}

TEST_F(CrashReporterTest, PreviousRunFaultDumpBecomesOneNativeEvent) {
  // The dump has to be there before init(), which turns it into an event. Its path holds a user
  // name other than the scrubber's home folder, so the check below covers home paths in general.
  test::write_text(dir_ / "faulthandler.log",
                   std::string(FAULT_DUMP_HEADING) + ": Segmentation fault (signal 11)\n\nCurrent thread 0x1 \"x\" " +
                       FAULT_DUMP_THREAD_HEADER + ":\n/home/olga/bin/delvanook(+0x1234)\n");
  auto r = make();
  const auto files = queued(queue());
  ASSERT_EQ(files.size(), 1u);
  const auto j = read_json(files[0]);
  EXPECT_EQ(j["level"], "native");
  EXPECT_EQ(j["type"], "NativeCrash");
  EXPECT_EQ(j["thread"], "<previous-run>");
  EXPECT_EQ(j["tags"]["source"], "faulthandler.log");
  EXPECT_NE(j["message"].get<std::string>().find("Segmentation fault"), std::string::npos);
  EXPECT_EQ(j["message"].get<std::string>().find("olga"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "faulthandler.log"));
  // The dump is moved aside rather than left in place, so the next start does not report the same
  // crash again.
  EXPECT_TRUE(fs::exists(dir_ / "faulthandler.log.prev"));
}

TEST_F(CrashReporterTest, TestReportLeavesOnlyWithConsent) {
  CrashReporterWiring w = wiring();
  // This test needs the real sender thread, and drops the manual clock because the timeouts below
  // have to pass in real time.
  w.sender_thread = true;
  w.clock = nullptr;
  CrashReporter r(w);
  r.init(settings());
  EXPECT_FALSE(r.send_test_report(0.3));  // upload off: it stays queued
  EXPECT_EQ(queued(queue()).size(), 1u);
  r.set_enabled(true);
  EXPECT_TRUE(r.send_test_report(10.0));
  EXPECT_TRUE(queued(queue()).empty());
  const auto events = collector_.events();
  // Two events arrive because the first report, refused for lack of consent, stayed queued and
  // went out with the second.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.json["level"], "info");
    EXPECT_EQ(e.json["tags"]["kind"], "test");
  }
  r.shutdown();
}

TEST_F(CrashReporterTest, BlankFaultLogYieldsNothing) {
  // A fault log holding only white space records no crash, so it must not become an empty event.
  test::write_text(dir_ / "faulthandler.log", "  \n");
  auto r = make();
  EXPECT_TRUE(queued(queue()).empty());
}

}  // namespace
}  // namespace delvanook
