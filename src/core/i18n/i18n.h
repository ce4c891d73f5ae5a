#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Russian/English string table of the user interface and the one active language of
// the process. Thread-safe: every function may be called from any thread.

namespace delvanook {

// One entry of the string table. Texts may hold named placeholders such as "{hotkey}".
struct StringEntry {
  std::string_view key;
  std::string_view en;
  std::string_view ru;
};

// Values for the named placeholders of a text: (name, value) pairs.
using NamedValues = std::vector<std::pair<std::string, std::string>>;

// The whole table, in a fixed order.
std::span<const StringEntry> string_table();

// "ru" or "en" makes that language active; "auto" follows the operating system's interface
// language (the locale port, or the process locale before the port is bound): "ru" when the
// tag begins with "ru" or "russian" in any case, else "en". Any other value is logged and
// ignored.
void set_language(std::string_view language);

// "ru" or "en"; "en" until the first selection.
std::string get_language();

// The language "auto" resolves to now (see set_language).
std::string detect_system_language();

// The text of `key` in the active language, falling back to English and then to the key.
// A key missing from the table yields the key itself. Returned unchanged, braces included.
std::string t(std::string_view key);
// As above, with every "{name}" of `values` replaced by its value in one pass: inserted
// values are never scanned again and placeholders without a value stay as written.
std::string t(std::string_view key, const NamedValues& values);

// The substitution step of t(): replaces "{name}" placeholders of `text` in one pass.
std::string fill_placeholders(std::string_view text, const NamedValues& values);

// The placeholder names of `text` ("{name}" with a name made of letters, digits and "_"),
// in order of appearance.
std::vector<std::string> placeholder_names(std::string_view text);

}  // namespace delvanook
