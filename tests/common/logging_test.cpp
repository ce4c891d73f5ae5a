/*
 * Sets up file logging in a temporary directory, writes through named loggers, then reads the
 * files back to check line layout, levels and rotation. The logging setup is shared by the whole
 * process, so each fixture test ends by shutting it down, and the test of the unconfigured state
 * shuts it down first.
 */
#include "common/logging.h"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::istringstream in(test::read_text(p));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
#if defined(_WIN32)
    // Log lines end in CR LF on Windows, as text files there do.
    if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
    lines.push_back(line);
  }
  return lines;
}

class LoggingTest : public ::testing::Test {
 protected:
  // Runs before the member dir is destroyed, so logging has ended by the time the directory goes
  // away.
  void TearDown() override { shutdown_logging(); }
  test::TempDir dir;
};

TEST_F(LoggingTest, LineFormatAndLevelNames) {
  LoggingOptions options;
  // The test does not create "logs" itself, so setup_logging has to.
  options.log_dir = dir / "logs";
  options.console = false;
  const fs::path file = setup_logging(options);
  EXPECT_EQ(file, dir / "logs" / "delva_nook.log");
  EXPECT_EQ(log_file_path(), file);

  auto log = get_logger("transcriber.chunk");
  log->debug("d {}", 1);
  log->info("Привет");
  log->warn("w");
  log->error("e");
  log->critical("c");
  log->trace("never written");
  get_logger("app")->info("two - parts");

  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 6u);
  // "2026-01-31 09:05:07,042 - ": digits everywhere but the fixed punctuation.
  auto has_stamp = [](const std::string& line) {
    // A 'd' stands for any digit and other characters for themselves. The shape is 26 characters
    // long, which is where substr(26) below starts.
    const std::string shape = "dddd-dd-dd dd:dd:dd,ddd - ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // std::isdigit is undefined for negative values, which a plain char holding a UTF-8 byte can
      // have.
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
        return false;
    }
    return true;
  };
  const char* tails[] = {"transcriber.chunk - DEBUG - d 1",   "transcriber.chunk - INFO - Привет",
                         "transcriber.chunk - WARNING - w",   "transcriber.chunk - ERROR - e",
                         "transcriber.chunk - CRITICAL - c",  "app - INFO - two - parts"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(has_stamp(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(26), tails[i]);
  }
}

TEST_F(LoggingTest, RotationKeepsThreeOldCopiesAndNeverAFourth) {
  LoggingOptions options;
  options.log_dir = dir.path();
  options.console = false;
  options.max_bytes = 1000;
  const fs::path file = setup_logging(options);
  auto log = get_logger("rotation");
  const std::string payload(100, 'x');  // each line is about 140 bytes
  // A line takes 26 bytes of stamp, 21 of "rotation - INFO - 99 ", 100 of payload and a line end,
  // so about six fit in 1000 bytes. The hundred lines therefore fill far more than four files and
  // force the oldest to be discarded.
  for (int i = 0; i < 100; ++i) log->info("{} {}", i, payload);

  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    const fs::path p = fs::path(file.string() + suffix);
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), 1000u) << p;
  }
  EXPECT_FALSE(fs::exists(file.string() + ".4"));
  // The newest lines are in the live file, the ones before them in ".1".
  const auto live = lines_of(file);
  ASSERT_FALSE(live.empty());
  EXPECT_NE(live.back().find(" - INFO - 99 "), std::string::npos);
  const auto older = lines_of(file.string() + ".1");
  ASSERT_FALSE(older.empty());
  // Skips the ten characters of " - INFO - ", leaving the counter in front; std::stoi stops at the
  // space after it.
  const auto first_live = live.front().substr(live.front().find(" - INFO - ") + 10);
  const auto last_older = older.back().substr(older.back().find(" - INFO - ") + 10);
  // Consecutive counters across the two files show that rotation neither loses nor repeats a line.
  EXPECT_EQ(std::stoi(first_live), std::stoi(last_older) + 1);
}

TEST_F(LoggingTest, AppendsToAnExistingFileAndRotatesCountingIt) {
  const fs::path file = dir / "delva_nook.log";
  test::write_text(file, std::string(950, 'o') + "\n");
  LoggingOptions options;
  options.log_dir = dir.path();
  options.console = false;
  options.max_bytes = 1000;
  setup_logging(options);
  get_logger("x")->info("this line does not fit");
  // The old 951 bytes plus a line of about 60 exceed 1000, so the existing file moves to ".1"
  // whole before the new line is written.
  EXPECT_EQ(fs::file_size(file.string() + ".1"), 951u);
  EXPECT_EQ(lines_of(file).size(), 1u);
}

TEST(LoggingBeforeSetup, LoggersWriteNothingAndDoNotFail) {
  // Another test in the same process may have left logging configured.
  shutdown_logging();
  EXPECT_FALSE(log_file_path().has_value());
  auto log = get_logger("early");
  EXPECT_NO_THROW(log->info("dropped"));
  EXPECT_EQ(get_logger("early"), log);
}

}  // namespace
}  // namespace delvanook
