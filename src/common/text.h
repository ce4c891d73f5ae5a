#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The text toolkit every module shares: walking UTF-8, lengths and cuts in code
// points, Unicode case mapping, white space, split and join.
//
// Invalid UTF-8 is never an error. Each maximal broken piece is one code point of
// its own, U+FFFD, as Python's and ICU's decoders replace it: the start of a valid
// sequence cut short (by the end of the text or by a byte that cannot continue it)
// is one U+FFFD, and every other byte that cannot begin a sequence (a stray
// continuation byte, the lead of an overlong form, of a UTF-16 surrogate or of a
// value above U+10FFFF) is one U+FFFD; walking resumes at the byte after the
// piece. Lengths, cuts and decoding all follow this one rule, so they agree with
// each other on any input.
//
// All functions are pure and thread-safe.
namespace delvanook::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// ---- UTF-8 walking -------------------------------------------------------

// One decoded code point and the byte offset just after it.
struct Codepoint {
  char32_t value;    // U+FFFD for an invalid byte
  std::size_t next;  // byte offset of the following code point
  bool valid;        // false for a broken piece (value is then U+FFFD)
};

// The code point starting at byte `pos` (pos < utf8.size()).
Codepoint decode_at(std::string_view utf8, std::size_t pos);
// Byte offset of the code point after the one starting at `pos`.
std::size_t next_codepoint(std::string_view utf8, std::size_t pos);

// Whether the text is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view utf8);
// The text itself when it is valid UTF-8, else a copy with every broken piece
// replaced by U+FFFD.
std::string valid_utf8(std::string_view utf8);

// Bytes at the end of `utf8` that begin a well-formed character but stop before it ends
// (0 to 3): what a later piece of the same byte stream may complete.
std::size_t incomplete_utf8_tail(std::string_view utf8);
// The text as valid UTF-8 without any U+FFFD: broken pieces and replacement characters
// already present are removed, not shown.
std::string without_replacement_characters(std::string_view utf8);

// Code points of the text and, in `offsets`, the byte offset where each starts
// (one extra entry holding the text's size).
std::u32string decode(std::string_view utf8, std::vector<std::size_t>* offsets = nullptr);
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

// ---- Lengths and cuts in code points --------------------------------------

std::size_t codepoint_length(std::string_view utf8);
// The first `n` code points, never cutting a character.
std::string truncate_codepoints(std::string_view utf8, std::size_t n);
// The last `n` code points, never cutting a character.
std::string last_codepoints(std::string_view utf8, std::size_t n);

// ---- Case -----------------------------------------------------------------

// Full Unicode case mapping with the locale-independent root rules
// ("straße" -> "STRASSE", "İ" -> "i̇"); invalid bytes come out as U+FFFD.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Only A-Z mapped; every other byte is kept (protocol and file names, error texts).
std::string to_lower_ascii(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Simple (one-to-one) Unicode case folding, the equivalence that caseless
// regular-expression matching uses ("ẞ" -> "ß", not "ss").
char32_t fold(char32_t cp);
std::u32string fold(std::u32string_view cps);
std::string fold_utf8(std::string_view utf8);

// ---- White space ------------------------------------------------------------

// White space as in Unicode and Python's str.isspace (which adds U+001C..U+001F).
bool is_space(char32_t cp);
// The C locale's white space: space, \t, \n, \v, \f, \r.
bool is_ascii_space(char c);

// Leading and/or trailing Unicode white space removed (Python's str.strip()).
std::string_view trim(std::string_view utf8);
std::string_view ltrim(std::string_view utf8);
std::string_view rtrim(std::string_view utf8);
// Leading and trailing ASCII white space (is_ascii_space) removed; for
// configuration values, protocol fields and file contents.
std::string_view trim_ascii(std::string_view text);
// Whether the text is empty or only Unicode white space (Python's `not s.strip()`).
bool is_blank(std::string_view utf8);
// Trailing code points that occur in `chars` removed (Python's rstrip(chars)).
std::string_view rstrip_chars(std::string_view utf8, std::u32string_view chars);

// ---- Split and join ---------------------------------------------------------

// Runs of non-white-space code points (Python's str.split() without arguments).
std::vector<std::string> split_whitespace(std::string_view utf8);
// Runs of bytes that are not ASCII white space (what reading words from a
// stream gives); Unicode spaces such as U+00A0 stay inside words.
std::vector<std::string> split_ascii_whitespace(std::string_view text);
// Pieces between '\n' characters, empty ones included; always at least one.
std::vector<std::string_view> split_lines(std::string_view text);

std::string join(std::span<const std::string> parts, std::string_view separator);

// Whether any of `needles` occurs in `text` (byte-wise, case-sensitive).
bool contains_any(std::string_view text, std::span<const std::string_view> needles);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

}  // namespace delvanook::text
