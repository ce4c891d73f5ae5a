// Runs the support tools with bad numbers on their command lines: each must answer with exit
// code 2 and a message naming the option and the value, never abort.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace delvanook {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  // Exit code, or -1 when the program did not exit normally (a signal, an abort).
  int exit_code = -1;
  std::string output;
};

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Outcome run(const std::string& program, const std::vector<std::string>& args) {
  std::string command = quoted(program);
  for (const auto& arg : args) command += " " + quoted(arg);
  command += " 2>&1 </dev/null";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // The shell reports a child killed by a signal as 128 + the signal.
  if (WIFEXITED(status) && WEXITSTATUS(status) < 128) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

struct BadNumber {
  const char* program;
  std::vector<std::string> args;
  // The option and value the message must name.
  std::string option;
  std::string value;
};

TEST(CommandLineTools, BadNumbersEndWithExitCodeTwoAndANamedOption) {
  const BadNumber cases[] = {
      {DELVANOOK_WHISPER_CLI, {"model", "a.wav", "--threads", "abc"}, "--threads", "abc"},
      {DELVANOOK_WHISPER_CLI, {"model", "a.wav", "--threads", "4x"}, "--threads", "4x"},
      {DELVANOOK_WHISPER_CLI, {"model", "a.wav", "--threads", "0"}, "--threads", "0"},
      {DELVANOOK_WHISPER_CLI, {"model", "a.wav", "--threads", ""}, "--threads", "''"},
      {DELVANOOK_WHISPER_CLI, {"model", "a.wav", "--max-length", "99999999999999999999"}, "--max-length",
       "99999999999999999999"},
      {DELVANOOK_WHISPER_CLI, {"model", "a.wav", "--max-length", "-5"}, "--max-length", "-5"},
      {DELVANOOK_VAD_CHUNKS, {"--threshold", "abc", "a.wav"}, "--threshold", "abc"},
      {DELVANOOK_VAD_CHUNKS, {"--threshold", "nan", "a.wav"}, "--threshold", "nan"},
      {DELVANOOK_VAD_CHUNKS, {"--threshold", "1.5", "a.wav"}, "--threshold", "1.5"},
      {DELVANOOK_VAD_CHUNKS, {"--silence-threshold", "-0.1", "a.wav"}, "--silence-threshold", "-0.1"},
      {DELVANOOK_VAD_CHUNKS, {"--min-silence-ms", "1e9", "a.wav"}, "--min-silence-ms", "1e9"},
      {DELVANOOK_VAD_CHUNKS, {"--min-silence-ms", "99999999999", "a.wav"}, "--min-silence-ms", "99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.option + " " + c.value);
    const Outcome outcome = run(c.program, c.args);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr(c.option));
    EXPECT_THAT(outcome.output, HasSubstr(c.value));
  }
}

TEST(CommandLineTools, GoodNumbersGetPastTheOptions) {
  // The numbers are accepted; the run then fails on the missing files (exit code 1).
  const Outcome whisper = run(DELVANOOK_WHISPER_CLI, {"/nonexistent-model", "a.wav", "--threads", "2",
                                                      "--max-length", "448"});
  EXPECT_EQ(whisper.exit_code, 1) << whisper.output;
  EXPECT_THAT(whisper.output, HasSubstr("nonexistent-model"));
  const Outcome vad = run(DELVANOOK_VAD_CHUNKS, {"--energy", "--threshold", "0.5", "--silence-threshold", "0.01",
                                                 "--min-silence-ms", "300", "/nonexistent.wav"});
  EXPECT_EQ(vad.exit_code, 1) << vad.output;
  EXPECT_THAT(vad.output, HasSubstr("nonexistent.wav"));
}

}  // namespace
}  // namespace delvanook
