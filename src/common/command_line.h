#pragma once

#include <string_view>

#include "common/status.h"

// Numbers on the command lines of the program and its support tools. The whole value must
// be the number (no trailing text, no blanks) and lie within the given bounds; a failure is
// invalid_argument with a message naming the option and the value, ready for standard error.
// Thread-safe.

namespace delvanook {

// A whole number in [min, max].
Result<long long> parse_int_option(std::string_view option, std::string_view value, long long min, long long max);

// A finite decimal number in [min, max] ("nan" and "inf" are refused).
Result<double> parse_number_option(std::string_view option, std::string_view value, double min, double max);

}  // namespace delvanook
