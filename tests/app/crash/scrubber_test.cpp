#include "app/crash/scrubber.h"

#include <string>

#include <gtest/gtest.h>

#include "common/text.h"

namespace delvanook {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(Scrubber, UserPathsOfOtherUsers) {
  const Scrubber s("/home/tester", false);
  const Case cases[] = {
      {R"(C:\Users\ivan\AppData\x.log)", R"(C:\Users\<USER>\AppData\x.log)"},
      {"/home/olga/notes", "/home/<USER>/notes"},
      {"c:/USERS//petr/a", "c:/USERS//<USER>/a"},
      {"/Users/anna/Library/Logs/a.txt", "/Users/<USER>/Library/Logs/a.txt"},
      {"open /HOME/Bob failed", "open /HOME/<USER>"},  // the rest of the component goes too
  };
  for (const auto& c : cases) EXPECT_EQ(s.text(c.input), c.expected) << c.input;
}

TEST(Scrubber, HomeDirectoryGoesFirstAndWholly) {
  EXPECT_EQ(Scrubber(R"(C:\Users\Ivan)", true).text(R"(c:\users\ivan\x)"), R"(<USER_HOME>\x)");
  EXPECT_EQ(Scrubber("/home/olga", false).text("/home/olga/a /HOME/OLGA/b"), "<USER_HOME>/a /HOME/<USER>/b");
  // A home of "/" or "~" is not replaced.
  EXPECT_EQ(Scrubber("/", false).text("/tmp/x"), "/tmp/x");
  EXPECT_EQ(Scrubber("~", false).text("~/x"), "~/x");
}

TEST(Scrubber, EmailBlobAndCaps) {
  const Scrubber s("", false);
  EXPECT_EQ(s.text("mail ivan.petrov+x@example.co.uk now"), "mail <EMAIL> now");
  const std::string b40(40, 'A'), b39(39, 'A');
  EXPECT_EQ(s.text("k " + b40 + " e"), "k <REDACTED:BLOB> e");
  EXPECT_EQ(s.machine_text("k " + b39 + " e"), "k " + b39 + " e");
  std::string long_msg;
  while (long_msg.size() < 2500) long_msg += "word ";
  const std::string capped = s.text(long_msg);
  EXPECT_EQ(text::codepoint_length(capped), 2000u);
  EXPECT_EQ(capped, long_msg.substr(0, 1999) + "…");
  const std::string arg = s.arg(long_msg.substr(0, 300));
  EXPECT_EQ(text::codepoint_length(arg), 200u);
  EXPECT_TRUE(arg.ends_with("…"));
  EXPECT_EQ(s.text(""), "");
  EXPECT_EQ(s.log_line("line one\r\n"), "line one");
}

TEST(Scrubber, FramePathsAreStableAcrossInstallations) {
  const Scrubber s("/home/tester", false);
  EXPECT_EQ(s.frame_path(R"(C:\Program Files\DelvaNook\versions\2.1.0\_internal\core\asr\whisper)"), "core/asr/whisper");
  EXPECT_EQ(s.frame_path(R"(_internal\app\main)"), "app/main");
  EXPECT_EQ(s.frame_path("/home/tester/src/app/x.cpp"), "<USER_HOME>/src/app/x.cpp");
  EXPECT_EQ(s.frame_path(R"(C:\Users\ivan\build\a.cpp)"), "C:/Users/<USER>/build/a.cpp");
  EXPECT_EQ(s.frame_path(""), "");
  std::string func;
  while (func.size() < 250) func += "ns::";
  const CrashFrame f = s.frame({"/home/olga/x.cpp", 42, func, "call('a@b.io')"});
  EXPECT_EQ(f.file, "/home/<USER>/x.cpp");
  EXPECT_EQ(f.line, 42);
  EXPECT_EQ(text::codepoint_length(f.func), 200u);
  EXPECT_EQ(f.code, "call('<EMAIL>')");
}

TEST(Scrubber, ReadableTextStaysReadable) {
  const Scrubber s("/home/tester", false);
  const char* kept[] = {
      "ModelLoading: recogniser failed to load (kind=unavailable)",
      "delvanook 2.1.0 (cpu, stable) on Linux-6.1.0-18-amd64",
      "std::runtime_error: PortAudio error -9996 in open_input_stream",
      "crash_reporter.sender: HTTP 503",
      "onnxruntime 1.29.0 session failed: Invalid argument",
      "2026-01-31 09:05:07,042 - app - ERROR - model load timed out after 120 s",
      "can't open 'config.json'",
  };
  for (const char* k : kept) EXPECT_EQ(s.text(k), k);
}

}  // namespace
}  // namespace delvanook
