#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"

// Text conventions shared with files, logs and peers that were first written by
// Python code: booleans as True/False, float text as repr() gives it, rounding
// half to even, sets and lists of strings as repr() prints them.
// All functions are pure and thread-safe.
namespace delvanook {

// "True" or "False".
std::string py_bool(bool value);

// The shortest text that reads back as the same double, laid out like
// Python's repr(): "600.0", "-40.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string py_float(double value);

// round(value, ndigits) as Python computes it: the exact binary value rounded
// to `ndigits` decimals, ties to even (round(2.5) == 2, round(2.675, 2) == 2.67).
// Negative ndigits round to tens, hundreds and so on.
double round_half_even(double value, int ndigits = 0);

// A set of strings as Python prints it, in sorted order: "{'en', 'ru'}", and
// "set()" when empty. The strings are written as they are, inside single quotes.
std::string py_set(const std::set<std::string>& items);

// A list of strings as Python prints it: "['a', 'b']", "[]" when empty.
std::string py_list(std::span<const std::string> items);

}  // namespace delvanook
