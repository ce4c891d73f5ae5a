// The program's command line as a user meets it: help and mistakes are answered at once,
// before anything is initialised or written.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Single quotes make the shell take every character literally. A quote inside the text closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  // The exit code, or -1 when the shell did not exit normally.
  int status;
  std::string out, err;
};

// The arguments go in unquoted so that the shell splits them into words; they must already be
// valid shell text. The output files sit beside home, not in it, so they do not spoil the check
// that home stays empty.
Outcome run_program(const test::TempDir& dir, const std::string& arguments) {
  const fs::path out = dir.path() / "out.txt";
  const fs::path err = dir.path() / "err.txt";
  // The two empty variables mask values inherited from the caller's environment, which could point
  // the program outside the temporary home.
  const std::string command = "env HOME=" + quoted((dir.path() / "home").string()) +
                              " XDG_CONFIG_HOME= DELVANOOK_HOME= QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " +
                              quoted(DELVANOOK_APP_BINARY) + " " + arguments + " > " + quoted(out.string()) + " 2> " +
                              quoted(err.string()) + " < /dev/null";
  // This is a wait status, not an exit code: on Linux an exit with 2 arrives as 512, hence the
  // macros below.
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(out), test::read_text(err)};
}

TEST(CommandLineEndToEnd, HelpAndMistakesEndAtOnceWithoutTouchingAnything) {
  // An empty out or err demands nothing of that stream, as every string contains the empty one.
  struct Case {
    const char* arguments;
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"--help", 0, "--demo-report FILE.json", ""},
      {"-h", 0, "Usage: delvanook", ""},
      {"--bogus", 2, "", "unknown option '--bogus'"},
      {"--demo-dictation --demo-language xx", 2, "", "unknown demo language 'xx'"},
      {"--demo-dictation --demo-report /no/such/folder/report.json", 2, "", "no folder /no/such/folder"},
      {"--demo-dictation --demo-report /tmp", 2, "", "it is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // A new folder per case keeps one case's leftovers from failing the next.
    test::TempDir dir;
    // Home must exist beforehand, because fs::is_empty throws on a missing path.
    fs::create_directories(dir.path() / "home");
    const Outcome run = run_program(dir, c.arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    // Only the unknown option and unknown language cases must print the usage; bad report paths
    // are exempt.
    if (c.status == 2 && std::string(c.arguments).find("--demo-report") == std::string::npos)
      EXPECT_THAT(run.err, HasSubstr("Usage:"));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("failed to start")));
    // Nothing was initialised: no settings, no logs, no data folder in the home directory.
    EXPECT_TRUE(fs::is_empty(dir.path() / "home")) << (*fs::directory_iterator(dir.path() / "home")).path();
  }
}

}  // namespace
}  // namespace delvanook
