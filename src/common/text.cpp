/*
 * Handles UTF-8 text by code point: decoding, encoding, case mapping, trimming and splitting. The
 * code point walks go forward through decode_at(), which gives the value, the next position and
 * whether the bytes were well formed. It advances by at least one byte even over broken input, so
 * these loops end, and a broken piece counts as one REPLACEMENT_CHARACTER. Lower-casing and
 * folding treat ASCII and basic Cyrillic inline and leave other letters to ICU or the Windows
 * backend, chosen at compile time.
 */
#include "common/text.h"

#include <algorithm>

#if defined(DELVANOOK_TEXT_WIN32)
#include "common/text_unicode_win32.h"
#else
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#endif

namespace delvanook::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

#if defined(DELVANOOK_TEXT_WIN32)
// valid_utf8() runs first, so broken bytes are replaced by this file's rule and not by the
// backend's.
std::string full_lower(std::string_view utf8) { return win32_unicode::to_lower(valid_utf8(utf8)); }
std::string full_upper(std::string_view utf8) { return win32_unicode::to_upper(valid_utf8(utf8)); }
char32_t simple_fold(char32_t cp) { return win32_unicode::fold(cp); }
bool unicode_white_space(char32_t cp) { return win32_unicode::is_white_space(cp); }
#else
// ICU's case mapping replaces invalid input its own way; hand it valid text so
// the result follows this file's rule for invalid bytes.
icu::UnicodeString to_icu(std::string_view utf8) {
  const std::string valid = valid_utf8(utf8);
  // The StringPiece only borrows the bytes of valid, which must live until fromUTF8() has
  // converted them.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string full_lower(std::string_view utf8) {
  icu::UnicodeString u = to_icu(utf8);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string full_upper(std::string_view utf8) {
  icu::UnicodeString u = to_icu(utf8);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

char32_t simple_fold(char32_t cp) {
  // Simple folding gives one code point for one, so ß stays ß and does not become ss. fold() on a
  // whole string depends on this.
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

bool unicode_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
#endif

// Lower case of the letters whose mapping is one-to-one and independent of
// context: ASCII and the basic Cyrillic block. Returns false for anything else.
bool lower_fast(char32_t& cp) {
  if (cp < 0x80) {
    if (cp >= U'A' && cp <= U'Z') cp += 32;
  } else if (cp >= 0x410 && cp <= 0x42F) {
    cp += 32;
  } else if (cp >= 0x400 && cp <= 0x40F) {
    // This row lies 0x50 below its lower-case forms, not 0x20: Ё, U+0401, becomes U+0451.
    cp += 0x50;
  } else if (!(cp >= 0x430 && cp <= 0x45F)) {
    // U+0430 to U+045F are lower case already and pass unchanged. Anything else is refused with cp
    // untouched, such as Greek capital sigma, whose lower case depends on its place in the word.
    return false;
  }
  return true;
}

}  // namespace

// pos must be below utf8.size(); the first byte is read without a check. On failure, next is where
// decoding resumes, always past pos.
Codepoint decode_at(std::string_view utf8, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(utf8[pos]);
  if (lead < 0x80) return {lead, pos + 1, true};
  // The well-formed sequences of the Unicode standard (table 3-7): the second byte's range
  // depends on the lead, which rules out overlong forms, surrogates and values above
  // U+10FFFF at the first byte that cannot belong to a valid sequence.
  std::size_t extra = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, or a byte that can never lead a sequence, is consumed alone.
    return {REPLACEMENT_CHARACTER, pos + 1, false};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < extra; ++k, ++i) {
    // A broken sequence is replaced as one unit up to the byte that breaks it (the
    // "maximal subpart" rule that Python's and ICU's decoders follow); that byte starts
    // the next code point.
    if (i >= utf8.size()) return {REPLACEMENT_CHARACTER, i, false};
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The breaking byte is not consumed: in E2 82 41 the first two bytes give one replacement, and
    // next points at 41, which then decodes as A.
    if (b < low || b > high) return {REPLACEMENT_CHARACTER, i, false};
    // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    low = 0x80;
    high = 0xBF;
  }
  return {cp, i, true};
}

std::size_t next_codepoint(std::string_view utf8, std::size_t pos) { return decode_at(utf8, pos).next; }

// Returns how many bytes at the end start a sequence that the end cuts off, so a caller reading in
// chunks can hold them back. Three steps back are enough, as the longest sequence has four bytes.
// For 61 E2 82 the result is 2.
std::size_t incomplete_utf8_tail(std::string_view utf8) {
  const std::size_t size = utf8.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t pos = size - back;
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: look for its lead
    if (b < 0xC2 || b > 0xF4) return 0;
    const Codepoint cp = decode_at(utf8, pos);
    // Reaching size while invalid means the bytes ran out. A sequence broken by a wrong byte stops
    // before size and gives 0, since more input could not complete it.
    return !cp.valid && cp.next == size ? back : 0;
  }
  return 0;
}

std::string without_replacement_characters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Codepoint cp = decode_at(utf8, pos);
    // Drops broken pieces as well as replacement characters that were properly encoded in the
    // input; everything else is copied byte for byte.
    if (cp.valid && cp.value != REPLACEMENT_CHARACTER) out.append(utf8.substr(pos, cp.next - pos));
    pos = cp.next;
  }
  return out;
}

bool is_valid_utf8(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Codepoint c = decode_at(utf8, i);
    if (!c.valid) return false;
    i = c.next;
  }
  return true;
}

std::string valid_utf8(std::string_view utf8) {
  // Well-formed text is returned unchanged; only broken text pays for decoding and encoding again.
  if (is_valid_utf8(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 8);
  for (std::size_t i = 0; i < utf8.size();) {
    const Codepoint c = decode_at(utf8, i);
    append_utf8(out, c.value);
    i = c.next;
  }
  return out;
}

// offsets may be null. Otherwise it receives the starting byte of each code point plus the total
// size, so entries i and i + 1 enclose code point i. For é followed by ! it holds 0, 2, 3.
std::u32string decode(std::string_view utf8, std::vector<std::size_t>* offsets) {
  std::u32string out;
  out.reserve(utf8.size());
  if (offsets) {
    offsets->clear();
    offsets->reserve(utf8.size() + 1);
  }
  for (std::size_t i = 0; i < utf8.size();) {
    if (offsets) offsets->push_back(i);
    const Codepoint c = decode_at(utf8, i);
    out.push_back(c.value);
    i = c.next;
  }
  if (offsets) offsets->push_back(utf8.size());
  return out;
}

// Expects a value that UTF-8 can encode: surrogates and values above U+10FFFF are not checked for.
// For é, U+00E9, the two-byte branch gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size() * 2);
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::size_t codepoint_length(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); i = next_codepoint(utf8, i)) ++count;
  return count;
}

// Cuts only between code points, so no sequence is split. Broken bytes count as one code point per
// piece but are copied as they are.
std::string truncate_codepoints(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < utf8.size() && count < n; ++count) i = next_codepoint(utf8, i);
  return std::string(utf8.substr(0, i));
}

std::string last_codepoints(std::string_view utf8, std::size_t n) {
  const std::size_t total = codepoint_length(utf8);
  std::size_t i = 0;
  // Skips from the front, because code points are counted by the forward walk. With 5 code points
  // and n = 2 it skips 3; with n at or above the total it skips none.
  for (std::size_t skip = total > n ? total - n : 0; skip > 0; --skip) i = next_codepoint(utf8, i);
  return std::string(utf8.substr(i));
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead));
      ++i;
      continue;
    }
    Codepoint c = decode_at(utf8, i);
    // One letter outside the fast set discards the work so far and sends the whole text to
    // full_lower(), which needs the neighbouring letters for mappings that depend on context.
    if (!c.valid || !lower_fast(c.value)) return full_lower(utf8);
    append_utf8(out, c.value);
    i = c.next;
  }
  return out;
}

std::string to_upper(std::string_view utf8) { return full_upper(utf8); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte sequences are never in A to Z, so UTF-8 text keeps its other characters
  // intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

char32_t fold(char32_t cp) {
  if (cp < 0x80) return (cp >= U'A' && cp <= U'Z') ? cp + 32 : cp;
  // The basic Cyrillic block folds one-to-one without a table lookup.
  if (cp >= 0x400 && cp <= 0x45F) return cp < 0x410 ? cp + 0x50 : (cp < 0x430 ? cp + 0x20 : cp);
  return simple_fold(cp);
}

// Works in place, as each code point folds to exactly one; indexes into the result match those
// into cps.
std::u32string fold(std::u32string_view cps) {
  std::u32string out(cps);
  for (char32_t& cp : out) cp = fold(cp);
  return out;
}

// Matches decoding, folding and encoding again, without the UTF-32 copy. The byte length may
// change: with ICU the Kelvin sign, three bytes, folds to a one-byte k.
std::string fold_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead));
      ++i;
      continue;
    }
    const Codepoint c = decode_at(utf8, i);
    append_utf8(out, fold(c.value));
    i = c.next;
  }
  return out;
}

bool is_space(char32_t cp) {
  // Also accepts the separators 0x1C to 0x1F, which is_ascii_space() does not, so the two families
  // of trim and split functions can differ even on pure ASCII.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  // Below U+1680 only U+0085 and U+00A0 are white space, and none above U+3000.
  if (cp < 0x1680) return cp == 0x85 || cp == 0xA0;
  if (cp > 0x3000) return false;
  return unicode_white_space(cp);
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text, as with the other trimming functions, and is valid
// only as long as that text.
std::string_view ltrim(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const Codepoint c = decode_at(utf8, i);
    if (!is_space(c.value)) break;
    i = c.next;
  }
  return utf8.substr(i);
}

namespace {

// Where the code point that ends at byte `end` starts, when the bytes before
// `end` end in a well-formed sequence. A lead byte is never part of the
// sequence before it, so such a sequence is a code point of the forward walk
// too; anything else (a broken piece) returns npos and the caller walks
// forward, which alone can tell where a broken piece begins.
std::size_t well_formed_start(std::string_view utf8, std::size_t end, char32_t& cp) {
  // end must be at least 1.
  std::size_t start = end - 1;
  const auto last = static_cast<unsigned char>(utf8[start]);
  if (last < 0x80) {
    cp = last;
    return start;
  }
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(utf8[start]))) --start;
  const Codepoint c = decode_at(utf8, start);
  // Comparing next with end catches a stray byte after a complete character: in C3 A9 80 the walk
  // back reaches C3, but decoding stops before the 80.
  if (!c.valid || c.next != end) return std::string_view::npos;
  cp = c.value;
  return start;
}

}  // namespace

std::string_view rtrim(std::string_view utf8) {
  // Walk backward over well-formed code points; from a broken piece on, walk
  // forward: a backward walk cannot tell where an invalid sequence begins.
  std::size_t tail = utf8.size();
  while (tail > 0) {
    char32_t cp = 0;
    const std::size_t start = well_formed_start(utf8, tail, cp);
    if (start == std::string_view::npos) break;
    if (!is_space(cp)) return utf8.substr(0, tail);
    tail = start;
  }
  // Everything after tail is known to be white space and is dropped; only the rest needs the
  // forward walk.
  utf8 = utf8.substr(0, tail);
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Codepoint c = decode_at(utf8, i);
    // end stays just behind the last code point that is not white space, or at 0 if there is none.
    if (!is_space(c.value)) end = c.next;
    i = c.next;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return rtrim(ltrim(utf8)); }

// Empty text counts as blank too.
bool is_blank(std::string_view utf8) { return ltrim(utf8).empty(); }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// An empty chars strips nothing. If chars contains REPLACEMENT_CHARACTER, the forward walk strips
// broken pieces at the end as well.
std::string_view rstrip_chars(std::string_view utf8, std::u32string_view chars) {
  // As rtrim: backward over well-formed code points, then forward.
  std::size_t tail = utf8.size();
  while (tail > 0) {
    char32_t cp = 0;
    const std::size_t start = well_formed_start(utf8, tail, cp);
    if (start == std::string_view::npos) break;
    if (chars.find(cp) == std::u32string_view::npos) return utf8.substr(0, tail);
    tail = start;
  }
  utf8 = utf8.substr(0, tail);
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Codepoint c = decode_at(utf8, i);
    if (chars.find(c.value) == std::u32string_view::npos) end = c.next;
    i = c.next;
  }
  return utf8.substr(0, end);
}

// Runs of white space act as one separator, and leading or trailing ones add no empty words.
std::vector<std::string> split_whitespace(std::string_view utf8) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const Codepoint c = decode_at(utf8, i);
    const bool space = is_space(c.value);
    if (!space && !in_word) start = i;
    if (space && in_word) words.emplace_back(utf8.substr(start, i - start));
    in_word = !space;
    i = c.next;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.emplace_back(utf8.substr(start));
  return words;
}

std::vector<std::string> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    // Checked after skipping white space, so each word stored below has at least one character.
    if (i == text.size()) return words;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    words.emplace_back(text.substr(start, i - start));
  }
}

// Gives one entry more than there are newlines: empty text yields one empty line, and a text
// ending in a newline yields an empty last line. A carriage return stays in its line, and the
// views borrow from text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// False without needles; an empty needle is found in any text.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  // The span only borrows the list's array, which lives until the call is over.
  return contains_any(text, std::span<const std::string_view>(needles.begin(), needles.size()));
}

}  // namespace delvanook::text
