#pragma once

#include <string>
#include <string_view>

// Case mapping and white space for builds without ICU (the MinGW cross build), through
// the Win32 invariant locale plus the full mappings and the final-sigma rule of Unicode
// that the program's texts meet (ß, ẞ, İ, ŉ, the Latin ligatures, Σ); other special
// casings (Greek with iota subscript, Armenian ligatures) stay one-to-one.
// Thread-safety: stateless, thread-safe.
namespace delvanook::text::win32_unicode {

// `utf8` must be valid UTF-8.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Simple case folding of one code point (its lower case).
char32_t fold(char32_t cp);
// Unicode's White_Space property.
bool is_white_space(char32_t cp);

}  // namespace delvanook::text::win32_unicode
