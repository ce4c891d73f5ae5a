#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text conventions shared with files, logs and peers that were first written by
// Python code: booleans as True/False, float text as repr() gives it, rounding
// half to even, lengths in code points and Unicode case mapping.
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

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
std::size_t codepoint_length(std::string_view utf8);

// The first `max_codepoints` code points of UTF-8 text, never cutting a character.
std::string truncate_codepoints(std::string_view utf8, std::size_t max_codepoints);

// Full Unicode case mapping, locale-independent ("straße" -> "STRASSE").
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

}  // namespace delvanook
