#include "core/asr/filters/unicode_text.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace delvanook::text {

std::string valid_utf8(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  bool valid = true;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      valid = false;
      break;
    }
  }
  if (valid) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 8);
  i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    append_utf8(out, c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::u32string decode(std::string_view utf8, std::vector<std::size_t>* offsets) {
  std::u32string out;
  out.reserve(utf8.size());
  if (offsets) {
    offsets->clear();
    offsets->reserve(utf8.size() + 1);
  }
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    if (offsets) offsets->push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  if (offsets) offsets->push_back(utf8.size());
  return out;
}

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

char32_t fold(char32_t cp) {
  if (cp < 0x80) return (cp >= U'A' && cp <= U'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

std::u32string fold(std::u32string_view cps) {
  std::u32string out(cps);
  for (char32_t& cp : out) cp = fold(cp);
  return out;
}

std::string fold_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      char c = static_cast<char>(s[i++]);
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    append_utf8(out, c < 0 ? U'\uFFFD' : fold(static_cast<char32_t>(c)));
  }
  return out;
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
           cp == U'_';
  }
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

std::size_t skip_spaces(std::string_view utf8, std::size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  auto i = static_cast<int32_t>(pos);
  while (i < n) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

std::size_t next_codepoint(std::string_view utf8, std::size_t pos) {
  std::size_t next = pos + 1;
  while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) ++next;
  return next;
}

WordSet::WordSet(std::string folded_utf8) : text_(std::move(folded_utf8)) {
  const std::string_view view(text_);
  const auto* s = reinterpret_cast<const uint8_t*>(view.data());
  const auto n = static_cast<int32_t>(view.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool word = c >= 0 && is_word(static_cast<char32_t>(c));
    if (word && start < 0) start = at;
    if (!word && start >= 0) {
      words_.push_back(view.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) words_.push_back(view.substr(start));
  std::sort(words_.begin(), words_.end());
  words_.erase(std::unique(words_.begin(), words_.end()), words_.end());
}

bool WordSet::contains(std::string_view folded_word) const {
  return std::binary_search(words_.begin(), words_.end(), folded_word);
}

std::string_view first_word(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !is_word(static_cast<char32_t>(c))) return utf8.substr(0, at);
  }
  return utf8;
}

std::string_view trim(std::string_view utf8) {
  std::vector<std::size_t> offsets;
  const std::u32string cps = decode(utf8, &offsets);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return utf8.substr(offsets[b], offsets[e] - offsets[b]);
}

std::string_view rstrip_chars(std::string_view utf8, std::u32string_view chars) {
  std::vector<std::size_t> offsets;
  const std::u32string cps = decode(utf8, &offsets);
  std::size_t e = cps.size();
  while (e > 0 && chars.find(cps[e - 1]) != std::u32string_view::npos) --e;
  return utf8.substr(0, offsets[e]);
}

}  // namespace delvanook::text
