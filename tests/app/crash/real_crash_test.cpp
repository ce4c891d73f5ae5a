// Real crashes of a helper process: the fault record or the queued event it leaves, and what
// the next start delivers with and without consent.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

int run_helper(const std::vector<std::string>& args, const fs::path& dir, test::Env env = {}) {
  std::vector<std::string> argv{DELVANOOK_CRASH_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  env.insert(SANITIZER_ENV.begin(), SANITIZER_ENV.end());
  test::Child child(argv, env, dir / "helper.out");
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

// Before start-up finished: the pre-start capture, with HOME pointing into the test folder.
class PreInit : public ::testing::Test {
 protected:
  fs::path pre_dir() const { return home_.path() / ".config" / "delvanook" / "crashreports"; }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pre_dir(), ec))
      if (e.path().filename().string().rfind("preinit-", 0) == 0) out.push_back(e.path());
    return out;
  }
  int crash(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"preinit", home_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_helper(args, home_.path(), {{"HOME", home_.path().string()}});
  }
  test::TempDir home_;
};

TEST_F(PreInit, UncaughtExceptionWritesOneFilePerPhaseAndIsDeliveredUnchanged) {
  ASSERT_TRUE(WIFSIGNALED(crash()));
  const std::string out = test::read_text(home_ / "helper.out");
  // Installed once: both calls name the same folder.
  EXPECT_NE(out.find("hook dir: " + pre_dir().string() + "\nhook dir: " + pre_dir().string()), std::string::npos) << out;
  auto first = files();
  ASSERT_EQ(first.size(), 1u) << out;
  const std::string raw = test::read_text(first[0]);
  const auto j = nlohmann::ordered_json::parse(raw);
  EXPECT_EQ(j["schema"], "delvanook.crash.pre_init.v1");
  EXPECT_EQ(j["phase"], "import");
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["exc_type"], "std::runtime_error");
  EXPECT_EQ(j["exc_message"], "configuration unreadable: /home/<USER>/.config/x.json");
  EXPECT_EQ(first[0].filename().string(), "preinit-" + j["event_id"].get<std::string>() + ".json");
  EXPECT_EQ(j["extras"]["argv"][1], "preinit");
  EXPECT_TRUE(j["extras"]["executable"].get<std::string>().ends_with("crash_helper"));
  EXPECT_NE(raw.find("\n  \"phase\": \"import\""), std::string::npos);  // two-space indentation
  EXPECT_TRUE(j["ts"].get<std::string>().ends_with("+00:00"));

  ASSERT_TRUE(WIFSIGNALED(crash({"mark"})));
  const auto both = files();
  ASSERT_EQ(both.size(), 2u);
  for (const auto& f : both) {
    if (f != first[0]) {
      EXPECT_EQ(nlohmann::json::parse(test::read_text(f))["phase"], "init");
    }
  }

  // The next start with consent uploads both files byte for byte.
  test::CrashCollector collector;
  ASSERT_EQ(run_helper({"start", home_.path().string(), collector.endpoint(), "1"}, home_.path(),
                       {{"HOME", home_.path().string()}}),
            0)
      << test::read_text(home_ / "helper.out");
  ASSERT_EQ(collector.events().size(), 2u);
  std::size_t same = 0;
  for (const auto& e : collector.events()) same += e.body == raw;
  EXPECT_EQ(same, 1u);
  EXPECT_TRUE(files().empty());
}

TEST_F(PreInit, UnwritableFolderLeavesTheBracketedLinesThenTheDefaultReport) {
  ASSERT_TRUE(WIFSIGNALED(crash({"unwritable"})));
  const std::string out = test::read_text(home_ / "helper.out");
  const auto sink = out.find("[pre-init crash sink failed: ");
  ASSERT_NE(sink, std::string::npos) << out;
  EXPECT_NE(out.find("]\n[orig exc_type: std::runtime_error]\n[orig exc_message: configuration unreadable", sink),
            std::string::npos)
      << out;
  // The previous handler (the runtime's own report) runs afterwards.
  EXPECT_NE(out.find("terminate called after throwing", sink), std::string::npos) << out;
  EXPECT_TRUE(fs::is_regular_file(pre_dir()));
}

}  // namespace
}  // namespace delvanook
