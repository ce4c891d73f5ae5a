/*
 * Parses option values with std::from_chars, which ignores the locale and skips no leading blanks,
 * and turns each failure into an error Status built by one helper.
 */
#include "common/command_line.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace delvanook {

namespace {

Status bad_value(std::string_view option, std::string_view value, std::string_view what) {
  return Status::error(ErrorKind::invalid_argument, fmt::format("{}: '{}' {}", option, value, what));
}

}  // namespace

Result<long long> parse_int_option(std::string_view option, std::string_view value, long long min, long long max) {
  long long number = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, error] = std::from_chars(value.data(), end, number);
  // Tested first so that a number too big for long long gets the same message as one just past the
  // bounds. With bounds 1..10, "11" is outside them, while "11x" falls through to the next test.
  if (error == std::errc::result_out_of_range || (error == std::errc() && ptr == end && (number < min || number > max)))
    return bad_value(option, value, fmt::format("is outside {}..{}", min, max));
  if (error != std::errc() || ptr != end || value.empty())
    return bad_value(option, value, "is not a whole number");
  return number;
}

Result<double> parse_number_option(std::string_view option, std::string_view value, double min, double max) {
  double number = 0.0;
  const char* end = value.data() + value.size();
  const auto [ptr, error] = std::from_chars(value.data(), end, number);
  if (error == std::errc::result_out_of_range)
    return bad_value(option, value, fmt::format("is outside {}..{}", min, max));
  // from_chars itself accepts "nan" and "inf", and a NaN would pass the bounds test below because
  // both comparisons are false for it.
  if (error != std::errc() || ptr != end || value.empty() || !std::isfinite(number))
    return bad_value(option, value, "is not a number");
  if (number < min || number > max) return bad_value(option, value, fmt::format("is outside {}..{}", min, max));
  return number;
}

}  // namespace delvanook
