/*
 * Maps case, folds and tests white space by combining Win32 calls with small tables of exceptions.
 * Both case functions turn UTF-8 into UTF-16, map the whole text in one call, then rebuild it unit
 * by unit, taking either the mapped unit or a replacement chosen from the original one. That walk
 * indexes both strings with the same position, so it relies on the mapping keeping the length
 * unchanged. Folding uses the same mapping call on a single unit.
 */
#include "common/text_unicode_win32.h"

#include <windows.h>

#include <stdexcept>

namespace delvanook::text::win32_unicode {

namespace {

std::wstring to_wide(std::string_view utf8) {
  // A zero length is an error for the Win32 converters, so empty text returns before the call.
  if (utf8.empty()) return {};
  // The first call only measures, the second fills the buffer. The explicit length keeps a
  // terminator out of the count, so the string is exactly n units long.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("MultiByteToWideChar failed");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) throw std::runtime_error("WideCharToMultiByte failed");
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

std::wstring map_case(std::wstring_view wide, DWORD flags) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), size, nullptr, 0, nullptr,
                              nullptr, 0);
  if (n <= 0) throw std::runtime_error("LCMapStringEx failed");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), size, out.data(), n, nullptr, nullptr, 0);
  return out;
}

}  // namespace

// The invariant locale maps one UTF-16 unit to one; Unicode's full mappings and context rules
// that the program's texts meet are applied on top, position by position.
std::string to_lower(std::string_view utf8) {
  const std::wstring wide = to_wide(utf8);
  const std::wstring mapped = map_case(wide, LCMAP_LOWERCASE);
  std::wstring out;
  out.reserve(mapped.size() + 2);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    switch (wide[i]) {
      case 0x0130:  // İ: i with a combining dot above
        out += L'i';
        out += wchar_t{0x0307};
        break;
      case 0x1E9E:  // ẞ
        out += wchar_t{0xDF};
        break;
      case 0x03A3: {  // Σ: final form at the end of a word
        // In "ΟΔΟΣ" the Σ at position 3 has a letter before it and none after, so it becomes ς
        // (U+03C2); a Σ standing alone has no letter before it and becomes σ (U+03C3).
        const bool after_letter = i > 0 && IsCharAlphaW(wide[i - 1]);
        const bool before_letter = i + 1 < wide.size() && IsCharAlphaW(wide[i + 1]);
        out += after_letter && !before_letter ? wchar_t{0x03C2} : wchar_t{0x03C3};
        break;
      }
      default:
        out += mapped[i];
    }
  }
  return to_utf8(out);
}

std::string to_upper(std::string_view utf8) {
  const std::wstring wide = to_wide(utf8);
  const std::wstring mapped = map_case(wide, LCMAP_UPPERCASE);
  // Indexed by the offset from U+FB00: U+FB03 gives entry 3, "FFI". U+FB05 and U+FB06 both become
  // "ST", hence the repeated last entry.
  static constexpr const wchar_t* ligatures[] = {L"FF", L"FI", L"FL", L"FFI", L"FFL", L"ST", L"ST"};
  std::wstring out;
  out.reserve(mapped.size() + 2);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c == 0xDF) out += L"SS";
    else if (c == 0x0149) out += L"\u02BCN";
    else if (c >= 0xFB00 && c <= 0xFB06) out += ligatures[c - 0xFB00];
    else out += mapped[i];
  }
  return to_utf8(out);
}

char32_t fold(char32_t cp) {
  // Where simple case folding differs from the lower case.
  switch (cp) {
    // Most of these are lower-case letters already, so lower-casing alone would keep them apart
    // from the letter they match: ς must meet σ, and ſ must meet s.
    case 0x00B5: return 0x03BC;
    case 0x017F: return 0x0073;
    case 0x0345: return 0x03B9;
    case 0x03C2: return 0x03C3;
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x1E9B: return 0x1E61;
    case 0x1E9E: return 0x00DF;
    case 0x1FBE: return 0x03B9;
    default: break;
  }
  // Surrogates are not characters; beyond the BMP the invariant locale maps nothing we use.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0xFFFF) return cp;
  const wchar_t unit = static_cast<wchar_t>(cp);
  const std::wstring lower = map_case(std::wstring_view(&unit, 1), LCMAP_LOWERCASE);
  return lower.size() == 1 ? static_cast<char32_t>(lower[0]) : cp;
}

bool is_white_space(char32_t cp) {
  // U+001C to U+001F fall in this range and return false, unlike in Python's str.isspace.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace delvanook::text::win32_unicode
