#include "common/process.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace delvanook {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, RunCollectsExitCodeAndBothStreams) {
  const ProcessOutput ok = run_process({"sh", "-c", "printf out; printf err >&2; exit 7"}, 10s);
  EXPECT_EQ(ok.exit_code, 7);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.out, "out");
  EXPECT_EQ(ok.err, "err");

  // Arguments reach the program as they are: no shell sees them.
  const ProcessOutput literal = run_process({"printf", "%s", "$HOME; rm -rf /"}, 10s);
  EXPECT_EQ(literal.out, "$HOME; rm -rf /");

  // More output than a pipe holds does not block the child.
  const ProcessOutput big = run_process({"head", "-c", "300000", "/dev/zero"}, 10s);
  EXPECT_EQ(big.out.size(), 300000u);

  const ProcessOutput slow = run_process({"sleep", "30"}, 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.exit_code.has_value());

  EXPECT_THROW(run_process({"/nonexistent/program"}, 1s), std::runtime_error);
}

TEST(ProcessTest, LaunchLeavesTheProgramRunningAndReportsAMissingOne) {
  test::TempDir dir;
  const auto marker = dir / "ran";
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  for (bool detached : {false, true}) {
    std::filesystem::remove(marker);
    // The program waits for the test to open the gate: launching must return before that.
    ASSERT_TRUE(launch_process({"sh", "-c", "read x < \"$0\"; touch \"$1\"", gate.string(), marker.string()}, detached));
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::ofstream(gate) << "go\n";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(marker)) << "detached=" << detached;
  }
  EXPECT_FALSE(launch_process({"/nonexistent/program"}));
  EXPECT_FALSE(launch_process({}));
}

TEST(ProcessTest, StartReportsThePidOfTheProgramItselfWhichIsNotOurChild) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  const auto written = dir / "pid.done";
  const auto pid = start_process({"sh", "-c", "echo $$ > \"$0\"; mv \"$0\" \"$1\"", pid_file.string(), written.string()});
  ASSERT_TRUE(pid.has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::ifstream in(written);
  long reported = 0;
  in >> reported;
  EXPECT_EQ(reported, *pid);
  // The middle process was reaped and the program belongs to init: nothing of ours to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_FALSE(start_process({"/nonexistent/program"}).has_value());
  EXPECT_FALSE(start_process({}).has_value());
}

}  // namespace
}  // namespace delvanook
