/*
 * Feeds tables of option texts to the integer and decimal parsers and checks either the parsed
 * value or the refusal. A refusal is one of two kinds, text that is not a number or a number
 * outside the limits, and its message quotes the option name and the text as given.
 */
#include "common/command_line.h"

#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace delvanook {
namespace {

using ::testing::HasSubstr;

TEST(CommandLine, WholeNumbers) {
  struct Case {
    const char* value;
    long long min, max;
    // Absent: refused with a message holding `error`.
    std::optional<long long> parsed;
    const char* error;
  };
  // Both limits are inclusive. The twenty-digit value does not fit a long long, yet it is reported
  // as outside the range, not as malformed. A leading space or plus sign is refused, though a
  // minus is allowed.
  const Case cases[] = {
      {"4", 1, 256, 4, ""},
      {"1", 1, 256, 1, ""},
      {"256", 1, 256, 256, ""},
      {"-3", -5, 5, -3, ""},
      {"0", 1, 256, std::nullopt, "is outside 1..256"},
      {"257", 1, 256, std::nullopt, "is outside 1..256"},
      {"99999999999999999999", 1, 256, std::nullopt, "is outside 1..256"},
      {"abc", 1, 256, std::nullopt, "is not a whole number"},
      {"4x", 1, 256, std::nullopt, "is not a whole number"},
      {"4.0", 1, 256, std::nullopt, "is not a whole number"},
      {" 4", 1, 256, std::nullopt, "is not a whole number"},
      {"+4", 1, 256, std::nullopt, "is not a whole number"},
      {"", 1, 256, std::nullopt, "is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    const auto result = parse_int_option("--threads", c.value, c.min, c.max);
    if (c.parsed) {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(*result, *c.parsed);
    } else {
      // Stops here on an accepted value, since the checks below read the error.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.kind(), ErrorKind::invalid_argument);
      // Compares the whole message, for example "--threads: '0' is outside 1..256".
      EXPECT_EQ(result.message(), std::string("--threads: '") + c.value + "' " + c.error);
    }
  }
}

TEST(CommandLine, DecimalNumbers) {
  struct Case {
    const char* value;
    std::optional<double> parsed;
    const char* error;
  };
  // "1e999" overflows a double but is still a number, so it counts as outside the range, while
  // "nan" and "inf" are refused as not being numbers at all.
  const Case cases[] = {
      {"0.5", 0.5, ""},
      {"0", 0.0, ""},
      {"1", 1.0, ""},
      {"1e-2", 0.01, ""},
      {"1.5", std::nullopt, "is outside 0..1"},
      {"-0.1", std::nullopt, "is outside 0..1"},
      {"1e999", std::nullopt, "is outside 0..1"},
      {"nan", std::nullopt, "is not a number"},
      {"inf", std::nullopt, "is not a number"},
      {"0.5s", std::nullopt, "is not a number"},
      {"abc", std::nullopt, "is not a number"},
      {"", std::nullopt, "is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    const auto result = parse_number_option("--threshold", c.value, 0.0, 1.0);
    if (c.parsed) {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_DOUBLE_EQ(*result, *c.parsed);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.message(), HasSubstr(std::string("--threshold: '") + c.value + "' " + c.error));
    }
  }
}

}  // namespace
}  // namespace delvanook
