/*
 * Checks how parse_command_line turns an argument list into a CommandLine and how usage_text
 * describes the options. Accepted input leaves the error field empty and puts its values in the
 * matching fields. Refused input is recognised by a fragment of the error text, so small changes
 * to the rest of a message do not break the tests.
 */
#include "app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace delvanook {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineTest, ReadsModesAndValues) {
  const CommandLine demo = parse_command_line(
      {"--demo-dictation", "take.wav", "--demo-language", "ru+en", "--demo-model", "m", "--demo-report", "r.json"});
  EXPECT_EQ(demo.error, "");
  EXPECT_TRUE(demo.demo);
  EXPECT_EQ(demo.demo_recording, "take.wav");
  EXPECT_EQ(demo.demo_language, "ru+en");
  EXPECT_EQ(demo.demo_model, "m");
  EXPECT_EQ(demo.demo_report, "r.json");
  EXPECT_TRUE(demo.files.empty());

  // The recording after --demo-dictation is optional. Here the next argument is itself an option,
  // so demo_recording stays empty and "--demo-language" is still read as an option.
  const CommandLine bare_demo = parse_command_line({"--demo-dictation", "--demo-language", "en"});
  EXPECT_EQ(bare_demo.error, "");
  EXPECT_FALSE(bare_demo.demo_recording);
  EXPECT_FALSE(bare_demo.demo_diarization);
  EXPECT_TRUE(parse_command_line({"--demo-dictation", "--demo-diarization"}).demo_diarization);

  // Files, Qt's own options and the launcher's serial number pass; "--" ends the options.
  const CommandLine files =
      parse_command_line({"a.mp3", "-platform", "offscreen", "-reverse", "-psn_0_1234", "--", "-odd name.wav"});
  EXPECT_EQ(files.error, "");
  // "offscreen" is consumed as the value of -platform and must not show up as a file. "-odd
  // name.wav" starts with a dash and counts as a file only because it follows "--".
  EXPECT_EQ(files.files, (Args{"a.mp3", "-odd name.wav"}));

  const CommandLine transcribe = parse_command_line({"--transcribe", "call.mp3", "--format", "srt", "--out", "x.srt"});
  EXPECT_EQ(transcribe.error, "");
  EXPECT_EQ(transcribe.transcribe, "call.mp3");
  EXPECT_EQ(transcribe.format, "srt");
  EXPECT_EQ(transcribe.out, "x.srt");
  EXPECT_TRUE(transcribe.files.empty());

  EXPECT_TRUE(parse_command_line({"-h"}).help);
  // Help wins over the unknown option behind it.
  EXPECT_TRUE(parse_command_line({"a.wav", "--help", "--bogus"}).help);
  EXPECT_TRUE(parse_command_line({"--fetch-models"}).fetch_models);
  EXPECT_TRUE(parse_command_line({"--settings-subprocess"}).settings_subprocess);
}

TEST(CommandLineTest, RefusesWhatItCannotUse) {
  // Each pair holds the arguments and a part of the expected error. An option followed by another
  // option has no value: --demo-report before --demo-model is refused, not given "--demo-model" as
  // its path.
  const std::pair<Args, const char*> cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--demo-dictation", "--demo-language", "xx"}, "unknown demo language 'xx'"},
      {{"--demo-dictation", "--demo-language"}, "option --demo-language needs a value"},
      {{"--demo-dictation", "--demo-report", "--demo-model", "m"}, "option --demo-report needs a value"},
      {{"--demo-language", "en"}, "need --demo-dictation"},
      {{"--demo-dictation", "--demo-backend", "cascade"}, "unknown demo backend 'cascade'"},
      {{"--demo-backend", "gigaam"}, "need --demo-dictation"},
      {{"--demo-diarization"}, "--demo-diarization needs --demo-dictation"},
      {{"-platform"}, "option -platform needs a value"},
      {{"--transcribe"}, "option --transcribe needs a value"},
      {{"--format", "md", "a.mp3"}, "--format and --out need --transcribe"},
      {{"--out", "x.md"}, "--format and --out need --transcribe"},
      {{"--transcribe", "a.mp3", "--format", "docx"}, "unknown transcript format 'docx'"},
      {{"--transcribe", "a.mp3", "--demo-dictation"}, "cannot be combined"},
  };
  // All cases share one assertion, so the argument list is printed to show which case failed.
  for (const auto& [args, message] : cases)
    EXPECT_THAT(parse_command_line(args).error, testing::HasSubstr(message)) << testing::PrintToString(args);
}

TEST(CommandLineTest, UsageNamesEveryOption) {
  const std::string usage = usage_text("delvanook");
  for (const char* option : {"--help", "-h", "--version", "--fetch-models", "--settings-subprocess",
                             "--demo-dictation", "--demo-language", "--demo-model", "--demo-report",
                             "--demo-diarization", "--transcribe", "--format", "--out"})
    EXPECT_THAT(usage, testing::HasSubstr(option));
}

}  // namespace
}  // namespace delvanook
