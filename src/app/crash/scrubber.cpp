/*
 * Replaces personal data and secrets in strings with fixed markers, so that reports can leave the
 * machine. A Scrubber holds the user's home folder and applies the shared pattern table from
 * rules(). text() is the full treatment: a chain of passes, each working on the result of the one
 * before, with the length limit applied at the end. machine_text() is the shorter chain inside it,
 * and frame_path() treats source paths with the path rules alone. The order of the passes matters,
 * because an early replacement can destroy what a later pattern needs to recognise.
 */
#include "app/crash/scrubber.h"

#include <cstdlib>
#include <memory>

#include "common/text.h"
#include "core/asr/filters/pcre2_pattern.h"

namespace delvanook {

namespace {

constexpr const char* LOGGER = "crash_reporter";

struct Rules {
  Pcre2Pattern user_path{R"(([A-Za-z]:[\\/]+Users[\\/]+|/Users/|/home/)([^\\/\r\n]+))", REGEX_CASELESS, LOGGER};
  Pcre2Pattern email{R"([\w.+-]+@[\w-]+\.[\w.-]+)", REGEX_NONE, LOGGER};
  Pcre2Pattern blob{R"(\b[A-Za-z0-9+/=]{40,}\b)", REGEX_NONE, LOGGER};
  // user:password@ in an address.
  Pcre2Pattern url_credentials{R"((\b[A-Za-z][A-Za-z0-9+.-]*://)[^/\s:@]+:[^/\s@]+@)", REGEX_NONE, LOGGER};
  // password=..., api_key: ..., Authorization: Bearer ...
  Pcre2Pattern key_value{
      R"(\b([\w-]*?(?:pass(?:word|wd)?|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|auth(?:orization)?|session(?:[_-]?id)?|cookie)[\w-]*)(["']?\s*[:=]\s*)(?:(?:Bearer|Basic|Token)\s+)?["']?[^\s"',;&]+)",
      REGEX_CASELESS, LOGGER};
  Pcre2Pattern bearer{R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{8,})", REGEX_CASELESS, LOGGER};
  // A long run of letters and digits (both present): API keys, session ids, UUIDs.
  Pcre2Pattern token{R"((?<![\w-])(?=[A-Za-z0-9_-]*[0-9])(?=[A-Za-z0-9_-]*[A-Za-z])[A-Za-z0-9_-]{20,}(?![\w-]))",
                     REGEX_NONE, LOGGER};
  Pcre2Pattern ipv4{R"((?<![\w.])(?:\d{1,3}\.){3}\d{1,3}(?![\w]|\.\d))", REGEX_NONE, LOGGER};
  // Deliberately wide, since clock times fit it as well; text() decides by counting colons.
  Pcre2Pattern ipv6_candidate{R"((?<![\w:.])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?![\w:]))", REGEX_NONE, LOGGER};
  // Digits with phone and card separators: checked by count below.
  Pcre2Pattern digit_run{R"((?<![\w.])\+?\(?\d[\d ()\-]{5,}\d(?![\w]))", REGEX_NONE, LOGGER};
  // Lets digit_run spare timestamps. The optional part covers the hour, because a run over
  // "2024-01-15 10:30" stops at the colon and yields "2024-01-15 10".
  Pcre2Pattern iso_date{R"(^\d{4}-\d{2}-\d{2}(?:[ T]\d{2})?$)", REGEX_NONE, LOGGER};
  // A phrase in quotes (three words or more): recognised or typed text quoted into a message.
  Pcre2Pattern quoted_phrase{
      R"("[^"\n]*?\S\s+\S+\s+\S[^"\n]*?"|(?<!\w)'[^'\n]*?\S\s+\S+\s+\S[^'\n]*?'(?!\w)|«[^»\n]*»|“[^”\n]*”|„[^“”\n]*[“”])",
      REGEX_NONE, LOGGER};
  // Russian or other Cyrillic words: our own messages are English, so this is user text.
  Pcre2Pattern cyrillic{R"(\p{Cyrillic}+(?:[\s,.!?;:'"()\-–—]+\p{Cyrillic}+)*)", REGEX_NONE, LOGGER};
};

// Compiled once on first use and not destroyed, so scrubbing still works when a failure is handled
// during static teardown.
const Rules& rules() {
  static const Rules* r = new Rules();
  return *r;
}

std::string lower_ascii(std::string_view s) { return text::to_lower_ascii(s); }

// Catches the folders of other users too: "/home/bob/x" becomes "/home/<USER>/x", with group 1
// keeping the part before the name.
std::string apply_user_path(std::string_view value) {
  return rules().user_path.replace_all(value, [&](const RegexMatch& m) {
    return std::string(m.group(value, 1)) + "<USER>";
  });
}

std::size_t count_digits(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (c >= '0' && c <= '9');
  return n;
}

}  // namespace

// Counts code points, not bytes, and the ellipsis is part of the limit: 81 characters with a limit
// of 80 become 79 plus "…". Zero is handled first because max_chars - 1 would wrap around.
std::string cap_chars(std::string_view value, std::size_t max_chars) {
  if (max_chars == 0) return {};
  if (text::codepoint_length(value) <= max_chars) return std::string(value);
  return text::truncate_codepoints(value, max_chars - 1) + "…";
}

// Trailing separators are dropped so that "/home/ann/" also matches the bare folder, and
// "/home/ann/x" becomes "<USER_HOME>/x" with its slash kept. A lone separator stays, which
// replace_home relies on to recognise "/".
Scrubber::Scrubber(std::string home, bool windows) : home_(std::move(home)), windows_(windows) {
  while (home_.size() > 1 && (home_.back() == '/' || home_.back() == '\\')) home_.pop_back();
}

Scrubber Scrubber::for_current_user() {
#if defined(_WIN32)
  const char* home = std::getenv("USERPROFILE");
  return Scrubber(home ? home : "", true);
#else
  const char* home = std::getenv("HOME");
  return Scrubber(home ? home : "", false);
#endif
}

std::string Scrubber::replace_home(std::string value) const {
  // Replacing "/" would put the marker into every path, and an empty needle would match everywhere
  // without advancing.
  if (home_.empty() || home_ == "~" || home_ == "/") return value;
  static constexpr std::string_view MARK = "<USER_HOME>";
  std::string out;
  if (windows_) {
    // Windows paths ignore case, so the search runs on lower-cased copies. ASCII lower-casing
    // keeps the length, so offsets found in `hay` are valid for cutting the original `value`.
    const std::string hay = lower_ascii(value), needle = lower_ascii(home_);
    std::size_t from = 0, at = 0;
    while ((at = hay.find(needle, from)) != std::string::npos) {
      out.append(value, from, at - from);
      out.append(MARK);
      from = at + needle.size();
    }
    out.append(value, from, std::string::npos);
    return out;
  }
  std::size_t from = 0, at = 0;
  while ((at = value.find(home_, from)) != std::string::npos) {
    out.append(value, from, at - from);
    out.append(MARK);
    from = at + home_.size();
  }
  out.append(value, from, std::string::npos);
  return out;
}

std::string Scrubber::machine_text(std::string_view value) const {
  if (value.empty()) return {};
  std::string s = replace_home(text::valid_utf8(value));
  // Must follow replace_home: if "/home/ann" had already become "/home/<USER>", the home folder
  // would no longer be found.
  s = apply_user_path(s);
  s = rules().email.replace_all(s, "<EMAIL>");
  s = rules().blob.replace_all(s, "<REDACTED:BLOB>");
  return s;
}

std::string Scrubber::text(std::string_view value, std::size_t max_chars) const {
  if (value.empty()) return {};
  const Rules& r = rules();
  const std::string valid = text::valid_utf8(value);
  std::string s = r.url_credentials.replace_all(
      valid, [&](const RegexMatch& m) { return std::string(m.group(valid, 1)) + "<REDACTED:SECRET>@"; });
  s = machine_text(s);
  // Keeps the key and the separator so the message stays readable: "api_key=abc123" becomes
  // "api_key=<REDACTED:SECRET>". A scheme word such as Bearer after the separator is swallowed
  // with the value.
  s = r.key_value.replace_all(s, [&](const RegexMatch& m) {
    return std::string(m.group(s, 1)) + std::string(m.group(s, 2)) + "<REDACTED:SECRET>";
  });
  s = r.bearer.replace_all(s, [&](const RegexMatch& m) { return std::string(m.group(s, 1)) + " <REDACTED:SECRET>"; });
  s = r.token.replace_all(s, "<REDACTED:TOKEN>");
  s = r.ipv4.replace_all(s, "<IP>");
  s = r.ipv6_candidate.replace_all(s, [&](const RegexMatch& m) {
    const std::string_view c = m.group(s);
    std::size_t colons = 0;
    for (char ch : c) colons += (ch == ':');
    const bool compressed = c.find("::") != std::string_view::npos;
    const bool digit = count_digits(c) > 0;
    // "fe80::1" has two colons, a "::" and digits, so it is replaced. "12:34:56" has two colons
    // but no "::", so it stays. Five or more colons are enough without a digit, unless three stand
    // in a row.
    if ((colons >= 5 && c.find(":::") == std::string_view::npos) || (compressed && digit && colons >= 2))
      return std::string("<IP>");
    return std::string(c);
  });
  s = r.digit_run.replace_all(s, [&](const RegexMatch& m) {
    const std::string_view c = m.group(s);
    const std::size_t digits = count_digits(c);
    // Separators count towards the pattern's length but not here: "12-34-56" matches with eight
    // characters, yet has only six digits and is kept.
    if (digits < 7 || r.iso_date.search(c)) return std::string(c);
    return std::string("<REDACTED:NUMBER>");
  });
  s = r.quoted_phrase.replace_all(s, [&](const RegexMatch& m) {
    const std::string_view c = m.group(s);
    // Keep the quote characters so the message still reads as "... '<REDACTED:TEXT>' ...".
    const std::size_t open = text::next_codepoint(c, 0);
    // The closing quote may take several bytes. For ” the loop steps back over two continuation
    // bytes to its first one, so the whole character is kept.
    std::size_t close = c.size() - 1;
    while (close > 0 && (static_cast<unsigned char>(c[close]) & 0xC0) == 0x80) --close;
    return std::string(c.substr(0, open)) + "<REDACTED:TEXT>" + std::string(c.substr(close));
  });
  s = r.cyrillic.replace_all(s, "<REDACTED:TEXT>");
  // Cutting comes last: a 30-character key cut to 15 beforehand would fall below the 20 characters
  // the token rule needs and would stay in the text.
  return cap_chars(s, max_chars);
}

std::string Scrubber::log_line(std::string_view line) const {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return text(line, SCRUB_MAX_CHARS);
}

std::string Scrubber::frame_path(std::string_view path) const {
  if (path.empty()) return {};
  std::string s = apply_user_path(replace_home(text::valid_utf8(path)));
  // Separators are unified first so that one spelling of the "_internal" folder is enough for
  // Windows paths as well.
  for (char& c : s)
    if (c == '\\') c = '/';
  static constexpr std::string_view INTERNAL = "/_internal/";
  if (const auto at = s.find(INTERNAL); at != std::string::npos) {
    // Keeps only what follows the folder, so "/opt/app/_internal/lib/x.cpp" becomes "lib/x.cpp"
    // and the place of installation is dropped.
    s = s.substr(at + INTERNAL.size());
  } else if (s.rfind("_internal/", 0) == 0) {
    // 10 is the length of "_internal/", the relative form without a leading slash.
    s = s.substr(10);
  }
  return s;
}

CrashFrame Scrubber::frame(const CrashFrame& f) const {
  CrashFrame out;
  out.file = frame_path(f.file);
  out.line = f.line;
  out.func = text(f.func, SCRUB_ARG_MAX_CHARS);
  out.code = text(f.code, SCRUB_CODE_MAX_CHARS);
  return out;
}

// These shortcuts read the home folder from the environment on every call; code that scrubs many
// strings does better to keep one Scrubber.
std::string scrub_text(std::string_view value, std::size_t max_chars) {
  return Scrubber::for_current_user().text(value, max_chars);
}
std::string scrub_arg(std::string_view value) { return Scrubber::for_current_user().arg(value); }
CrashFrame scrub_frame(const CrashFrame& frame) { return Scrubber::for_current_user().frame(frame); }
std::string scrub_log_line(std::string_view line) { return Scrubber::for_current_user().log_line(line); }

}  // namespace delvanook
