#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace delvanook {

// Layout of a JSON text, following the options of Python's json.dumps.
struct JsonStyle {
  // Spaces per nesting level; absent writes everything on one line.
  std::optional<int> indent = 2;
  // Between items; absent means "," with an indent and ", " without one.
  std::optional<std::string> item_separator;
  // Between a key and its value.
  std::string key_separator = ": ";
  // Escape every non-ASCII character as \uXXXX instead of writing raw UTF-8.
  bool ensure_ascii = false;
};

// Writes `value` keeping object keys in insertion order, with floats as Python's
// repr() writes them ("600.0", "-40.0", "1e-05"), NaN and infinities as NaN,
// Infinity and -Infinity, and empty containers as "[]" and "{}".
// No trailing newline. Pure and thread-safe.
std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style = {});

}  // namespace delvanook
