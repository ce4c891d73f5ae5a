// The macOS steps of start-up over a recording stand-in of the Finder hooks: their order, the
// threads they run on, their waits, and what each failure logs.
#include "app/mac_startup.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/delvanook_app.h"
#include "app/support/mac_finder_stand_in.h"
#include "common/logging.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = test::MacFinderStandIn::Outcome;
using Strings = std::vector<std::string>;


// Dispatched files as "name@thread"; a file named "bad.wav" is refused.
struct Dispatched {
  // Throws before taking the lock, so a refused file leaves no entry and the list counts accepted
  // files only. The thread name is taken here because this runs on whichever thread dispatches.
  void operator()(const fs::path& path) {
    if (path.filename() == "bad.wav") throw std::runtime_error("refused");
    std::lock_guard lock(mutex);
    files.push_back(path.filename().string() + "@" + test::current_thread_name());
  }
  // Returns a copy made under the lock, since tests poll it while another thread may be adding
  // files.
  Strings list() {
    std::lock_guard lock(mutex);
    return files;
  }
  std::mutex mutex;
  Strings files;
};

class MacStartupTest : public testing::Test {
 protected:
  // Logging is set up before the capture is created, and TearDown undoes the steps in reverse
  // order.
  void SetUp() override {
    reference::register_all();
    LoggingOptions logging;
    logging.log_dir = dir / "logs";
    logging.console = false;
    setup_logging(logging);
    capture = std::make_unique<test::LogCapture>("mac_startup_test");
  }
  void TearDown() override {
    capture.reset();
    shutdown_logging();
    detail::reset_registry_for_tests();
  }

  // Uses the finder held at the time of the call, so a test that wants an empty journal replaces
  // finder first. The callback and the references to model_loaded and threads tie the result to
  // the fixture's lifetime.
  std::unique_ptr<MacStartup> startup(MacStartupOptions options = fast()) {
    return std::make_unique<MacStartup>(finder, [this](const fs::path& p) { dispatched(p); }, model_loaded, threads,
                                        get_logger("mac_startup_test"), options);
  }
  // Three looks for the application, 10 ms apart, keep the tests short; the wait for the model
  // stays at its default.
  static MacStartupOptions fast() {
    MacStartupOptions o;
    o.application_polls = 3;
    o.application_poll_interval_sec = 0.01;
    return o;
  }
  // Cuts each entry at the '@', so "application_exists@MacFinderServic" becomes
  // "application_exists", for tests where only the order matters.
  Strings calls_without_threads() {
    Strings out;
    for (const auto& call : finder->journal()) out.push_back(call.substr(0, call.find('@')));
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<test::MacFinderStandIn> finder = std::make_shared<test::MacFinderStandIn>();
  Dispatched dispatched;
  Event model_loaded;
  OwnedThreads threads;
  std::unique_ptr<test::LogCapture> capture;
  const std::string main_thread = test::current_thread_name();
};

TEST_F(MacStartupTest, TheControllerRunsTheStepsInOrderOnTheirThreads) {
  Config start;
  start.first_run_done = true;
  start.crash_reports_enabled = false;
  ASSERT_TRUE(start.save(dir / "config.json"));
  AppComponents components;
  components.mac_finder = finder;
  components.start_file_transcription = [this](const fs::path& p) { dispatched(p); };
  // Linux keeps at most 15 characters of a thread name, hence the cut here and in
  // "OpenFilesDispat" below.
  const std::string registrar = "MacFinderServic";  // "MacFinderServiceRegistrar" as the system keeps it
  {
    DelvaNookApp app(std::move(components), AppOptions{dir / "config.json", dir / "data"});
    // The sweep belongs to construction.
    EXPECT_EQ(finder->journal(), Strings{"uninstall_quick_action@" + main_thread});

    app.start_external_file_sources({});
    EXPECT_EQ(finder->journal(),
              (Strings{"uninstall_quick_action@" + main_thread, "register_open_files_handler@" + main_thread}));
    EXPECT_TRUE(fs::is_directory(app.queue_dir()));
    // The service waits for the model.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(finder->has("application_exists"));
    app.context().recognizer.loaded().set();
    // This is the registrar's last step, so once it shows up the whole journal can be compared
    // without a further wait.
    ASSERT_TRUE(test::eventually([&] { return finder->has("register_finder_service"); }));
    EXPECT_EQ(finder->journal(),
              (Strings{"uninstall_quick_action@" + main_thread, "register_open_files_handler@" + main_thread,
                       "application_exists@" + registrar, "keep_alive_after_last_window@" + registrar,
                       "register_finder_service@" + registrar}));

    // A service request dispatches on the caller's (the main) thread; an open-files event on a
    // thread of its own; both in the order received.
    finder->service_handler()({dir / "a.wav", dir / "b.wav"});
    // No wait is needed: the service handler returns after both files are dispatched, while the
    // open-files handler hands its files to another thread and has to be polled.
    EXPECT_EQ(dispatched.list(), (Strings{"a.wav@" + main_thread, "b.wav@" + main_thread}));
    finder->open_files_handler()({dir / "c.wav", dir / "d.wav"});
    ASSERT_TRUE(test::eventually([&] { return dispatched.list().size() == 4; }));
    EXPECT_EQ(dispatched.list()[2], "c.wav@OpenFilesDispat");
    EXPECT_EQ(dispatched.list()[3], "d.wav@OpenFilesDispat");

    // After shutdown the system's handlers reach nothing.
    app.cleanup();
    finder->open_files_handler()({dir / "c.wav"});
    finder->service_handler()({dir / "a.wav"});
  }
  // Counted after the app is destroyed; the two files sent after cleanup() must not have been
  // added to the four.
  EXPECT_EQ(dispatched.list().size(), 4u);
}

TEST_F(MacStartupTest, EachFailingHookIsLoggedAndTheStepsAfterItStillRun) {
  // The outcomes follow the order in which the steps are run. A null line means that nothing at
  // all may be logged.
  struct Case {
    const char* name;
    Outcome sweep = Outcome::ok;
    Outcome open_files = Outcome::ok;
    Outcome keep_alive = Outcome::ok;
    Outcome service = Outcome::ok;
    const char* line = nullptr;
  };
  // A refused hook logs the bare message, and one that throws adds the exception's text after a
  // colon. The sweep and keep-alive steps log at debug level, the two registrations as warnings.
  const Case cases[] = {
      {"all_well"},
      {"sweep_refused", Outcome::refuse, Outcome::ok, Outcome::ok, Outcome::ok, "debug|Quick Action sweep failed"},
      {"sweep_throws", Outcome::fail, Outcome::ok, Outcome::ok, Outcome::ok,
       "debug|Quick Action sweep failed: uninstall_quick_action exploded"},
      {"open_files_refused", Outcome::ok, Outcome::refuse, Outcome::ok, Outcome::ok,
       "warning|openFiles handler registration failed"},
      {"open_files_throws", Outcome::ok, Outcome::fail, Outcome::ok, Outcome::ok,
       "warning|openFiles handler registration failed: register_open_files_handler exploded"},
      {"keep_alive_refused", Outcome::ok, Outcome::ok, Outcome::refuse, Outcome::ok,
       "debug|keep_alive_after_last_window failed"},
      {"keep_alive_throws", Outcome::ok, Outcome::ok, Outcome::fail, Outcome::ok,
       "debug|keep_alive_after_last_window failed: keep_alive_after_last_window exploded"},
      {"service_refused", Outcome::ok, Outcome::ok, Outcome::ok, Outcome::refuse,
       "warning|Finder Service registration failed"},
      {"service_throws", Outcome::ok, Outcome::ok, Outcome::ok, Outcome::fail,
       "warning|Finder Service registration failed: register_finder_service exploded"},
  };
  // Set once for all cases, so the registrar never waits for the model here.
  model_loaded.set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finder = std::make_shared<test::MacFinderStandIn>();
    finder->sweep_outcome = c.sweep;
    finder->open_files_outcome = c.open_files;
    finder->keep_alive_outcome = c.keep_alive;
    finder->service_outcome = c.service;
    test::LogCapture log("mac_startup_test");
    auto steps = startup();
    steps->sweep_quick_actions();
    steps->register_open_files_handler();
    steps->start_finder_service_registrar();
    ASSERT_TRUE(test::eventually([&] { return finder->has("register_finder_service"); }));
    // The journal shows the registration call before its failure is necessarily logged, so the
    // steps are stopped before the lines are read.
    steps->stop();
    EXPECT_EQ(calls_without_threads(), (Strings{"uninstall_quick_action", "register_open_files_handler",
                                                "application_exists", "keep_alive_after_last_window",
                                                "register_finder_service"}));
    const auto lines = log.lines();
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
      // Exactly one line: the failing step reports once and the others stay silent.
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(MacStartupTest, TheServiceWaitsForTheApplicationObjectAFewTimesThenRegistersAnyway) {
  model_loaded.set();
  // (looks that find nothing, looks made before the registration)
  const std::pair<int, int> table[] = {{0, 1}, {2, 3}, {10, 3}};
  // With three polls, 0 misses need one look, 2 misses succeed on the third, and 10 misses use up
  // all three looks, after which the service is registered regardless.
  for (const auto& [missing, looks] : table) {
    SCOPED_TRACE(missing);
    finder = std::make_shared<test::MacFinderStandIn>();
    finder->application_missing_for = missing;
    auto steps = startup();
    steps->start_finder_service_registrar();
    ASSERT_TRUE(test::eventually([&] { return finder->has("register_finder_service"); }));
    steps->stop();
    Strings expected(looks, "application_exists");
    expected.push_back("keep_alive_after_last_window");
    expected.push_back("register_finder_service");
    EXPECT_EQ(calls_without_threads(), expected);
  }
}

TEST_F(MacStartupTest, AModelThatNeverLoadsDelaysTheStepsOnlyForTheWait) {
  MacStartupOptions options = fast();
  // Both the registrar and the open-files thread wait for the model, and both carry on when 0.2
  // seconds have passed.
  options.model_wait_sec = 0.2;
  auto steps = startup(options);
  steps->register_open_files_handler();
  steps->start_finder_service_registrar();
  finder->open_files_handler()({dir / "late.wav"});
  // The two results come from separate threads in no fixed order, so both are awaited together.
  ASSERT_TRUE(test::eventually([&] { return finder->has("register_finder_service") && dispatched.list().size() == 1; }));
  EXPECT_EQ(dispatched.list(), Strings{"late.wav@OpenFilesDispat"});
  // Nothing set the event, so the steps went ahead because the wait ran out.
  EXPECT_FALSE(model_loaded.is_set());
}

TEST_F(MacStartupTest, ShutdownEndsTheWaitsWithoutDispatchingOrRegistering) {
  auto steps = startup();  // the model wait is the full two minutes
  steps->register_open_files_handler();
  steps->start_finder_service_registrar();
  finder->open_files_handler()({dir / "never.wav"});
  threads.begin_shutdown();
  // This returns quickly only if begin_shutdown() wakes the waiting threads; otherwise it would
  // block until the model wait ran out.
  threads.join_all();
  steps->stop();
  EXPECT_TRUE(dispatched.list().empty());
  // The registrar gave up during the model wait, before it even looked for the application.
  EXPECT_EQ(calls_without_threads(), Strings{"register_open_files_handler"});
  // An event after shutdown began starts nothing.
  finder->open_files_handler()({dir / "later.wav"});
  EXPECT_TRUE(dispatched.list().empty());
}

TEST_F(MacStartupTest, AFailingPathIsLoggedAndTheOthersAreStillDispatched) {
  model_loaded.set();
  auto steps = startup();
  steps->register_open_files_handler();
  steps->start_finder_service_registrar();
  ASSERT_TRUE(test::eventually([&] { return finder->has("register_finder_service"); }));
  const fs::path bad = dir / "bad.wav";
  // The bad path comes first, so the arrival of the second file shows that the failure did not end
  // the batch.
  finder->open_files_handler()({bad, dir / "one.wav"});
  // One entry is enough, as bad.wav is never recorded. Waiting here also fixes the order: one.wav
  // is in the list before the service handler adds two.wav.
  ASSERT_TRUE(test::eventually([&] { return dispatched.list().size() == 1; }));
  finder->service_handler()({bad, dir / "two.wav"});
  EXPECT_EQ(dispatched.list(), (Strings{"one.wav@OpenFilesDispat", "two.wav@" + main_thread}));
  // Each route words its error differently, so the log tells which of them the refused file came
  // through.
  EXPECT_TRUE(capture->contains("error|openFiles dispatch: " + bad.string() + ": refused"));
  EXPECT_TRUE(capture->contains("error|Finder Service: dispatch " + bad.string() + " failed: refused"));
}

}  // namespace
}  // namespace delvanook
