// Real crashes of a helper process: the fault record or the queued event it leaves, and what
// the next start delivers with and without consent.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/crash/crash_reporter.h"
#include "support/crash_collector.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// ASan and UBSan must leave the fatal signals to the program's own handler.
const test::Env SANITIZER_ENV{{"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:"
                                               "handle_sigfpe=0:detect_leaks=0"},
                              {"UBSAN_OPTIONS", "handle_segv=0:handle_abort=0"}};

std::vector<fs::path> queued(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  return files;
}

int run_helper(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv{DELVANOOK_CRASH_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Child child(argv, SANITIZER_ENV, dir / "helper.out");
  const auto status = child.wait_for(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << test::read_text(dir / "helper.out");
  return status.value_or(-1);
}

struct CrashCase {
  const char* mode;
  int signal;
};

class RealCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RealCrash, LeavesARecordAndTheNextStartWithConsentDeliversItOnce) {
  const CrashCase c = GetParam();
  test::TempDir dir;
  const int status = run_helper({c.mode, dir.path().string()}, dir.path());
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << test::read_text(dir / "helper.out");
  EXPECT_EQ(WTERMSIG(status), c.signal);
  const std::string fault = test::read_text(dir / FAULT_LOG_NAME);
  if (c.signal == SIGSEGV) {
    EXPECT_NE(fault.find(FAULT_DUMP_HEADING), std::string::npos) << fault;
    EXPECT_NE(fault.find(FAULT_DUMP_THREAD_HEADER), std::string::npos);
    EXPECT_NE(fault.find("Segmentation fault"), std::string::npos);
    EXPECT_TRUE(queued(dir / CRASH_QUEUE_DIR_NAME).empty());
  } else {
    // The uncaught exception was reported as an event; its abort leaves no second record.
    EXPECT_EQ(fault.find(FAULT_DUMP_HEADING), std::string::npos) << fault;
    EXPECT_EQ(queued(dir / CRASH_QUEUE_DIR_NAME).size(), 2u);
  }

  // Without consent nothing leaves the machine, however often the program starts.
  test::CrashCollector collector;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run_helper({"start", dir.path().string(), collector.endpoint(), "0"}, dir.path()), 0)
        << test::read_text(dir / "helper.out");
  }
  EXPECT_EQ(collector.attempts(), 0u);
  const auto kept = queued(dir / CRASH_QUEUE_DIR_NAME);
  EXPECT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), CRASH_QUEUE_MAX_FILES);

  // With consent the queue goes out, each crash exactly once.
  ASSERT_EQ(run_helper({"start", dir.path().string(), collector.endpoint(), "1"}, dir.path()), 0)
      << test::read_text(dir / "helper.out");
  ASSERT_TRUE(test::eventually(std::chrono::seconds(10), [&] { return queued(dir / CRASH_QUEUE_DIR_NAME).empty(); }));
  const auto events = collector.events();
  std::size_t crashes = 0, companions = 0;
  for (const auto& e : events) {
    const auto& j = e.json;
    if (j["tags"].contains("logger")) {
      // The "Uncaught exception in thread 'worker'" log record, an event of its own.
      EXPECT_EQ(j["tags"]["logger"], UNCAUGHT_LOGGER);
      ++companions;
      continue;
    }
    ++crashes;
    if (c.signal == SIGSEGV) {
      EXPECT_EQ(j["type"], "NativeCrash");
      EXPECT_EQ(j["level"], "native");
      EXPECT_NE(j["message"].get<std::string>().find("Segmentation fault"), std::string::npos);
    } else {
      EXPECT_EQ(j["type"], "std::runtime_error");
      EXPECT_EQ(j["level"], "error");
      EXPECT_EQ(j["thread"], "worker");
      EXPECT_EQ(j["message"], "worker lost its device");
      ASSERT_FALSE(j["stack"].empty());
      // Outermost first, ending at the throw site.
      EXPECT_EQ(j["stack"].back()["func"], "throw_from_worker()") << j["stack"].dump();
      EXPECT_EQ(j["stack"].back()["file"], "crash_helper");
    }
  }
  EXPECT_EQ(crashes, 1u);
  EXPECT_EQ(companions, c.signal == SIGSEGV ? 0u : 1u);
  EXPECT_TRUE(fs::exists(dir / (std::string(FAULT_LOG_NAME) + ".prev")) || c.signal != SIGSEGV);

  // A further start has nothing left to send.
  ASSERT_EQ(run_helper({"start", dir.path().string(), collector.endpoint(), "1"}, dir.path()), 0);
  EXPECT_EQ(collector.events().size(), events.size());
}

INSTANTIATE_TEST_SUITE_P(Crashes, RealCrash,
                         ::testing::Values(CrashCase{"segv", SIGSEGV}, CrashCase{"throw", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace delvanook
