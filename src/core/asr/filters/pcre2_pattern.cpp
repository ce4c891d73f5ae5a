// Wraps PCRE2 for searching and replacing in UTF-8 text. The constructor compiles the pattern and
// sets its limits; a public search or replacement then makes its own MatchData and goes through
// _search, which turns PCRE2's offsets into a RegexMatch. The replacing methods do the first
// search themselves and hand the rest to _replace_from, so text without a match is never rebuilt.
// Concurrent calls share the compiled code and limits read-only, plus one atomic logging flag.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/asr/filters/pcre2_pattern.h"

#include <pcre2.h>

#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

// `text` must be the string that was searched, since groups hold only byte offsets. An index
// beyond the pattern's groups throws std::out_of_range.
std::string_view RegexMatch::group(std::string_view text, std::size_t index) const {
  const auto& g = groups.at(index);
  if (g.first == std::string_view::npos) return {};
  return text.substr(g.first, g.second - g.first);
}

struct Pcre2Pattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;

  // Either pointer may be null: when the constructor throws halfway, impl_ already exists and this
  // frees what was obtained so far.
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

// Match data made once for a series of searches of one pattern.
struct Pcre2Pattern::MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

Pcre2Pattern::Pcre2Pattern(std::string_view pattern, unsigned flags, std::string logger_name,
                           std::uint32_t match_limit)
    : impl_(std::make_unique<Impl>()), logger_name_(std::move(logger_name)) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & REGEX_CASELESS) options |= PCRE2_CASELESS;
  if (flags & REGEX_DOTALL) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &error_offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof(buffer));
    throw std::invalid_argument("bad pattern at " + std::to_string(error_offset) + ": " +
                                reinterpret_cast<const char*>(buffer));
  }
  // A JIT failure is not an error: pcre2_match then uses the interpreter.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  impl_->context = pcre2_match_context_create(nullptr);
  if (!impl_->context) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->context, match_limit);
  pcre2_set_depth_limit(impl_->context, DEFAULT_DEPTH_LIMIT);
}

Pcre2Pattern::~Pcre2Pattern() = default;

std::optional<RegexMatch> Pcre2Pattern::search(std::string_view text, std::size_t start,
                                               bool anchored) const {
  MatchData data(impl_->code);
  return _search(data, text, start, anchored);
}

std::optional<RegexMatch> Pcre2Pattern::_search(MatchData& data, std::string_view text,
                                                std::size_t start, bool anchored) const {
  // PCRE2 rejects an offset past the end, which would be logged below as a stopped search. An
  // offset equal to the size is allowed, as an empty match can lie there.
  if (start > text.size()) return std::nullopt;
  // The whole text is passed with an offset, not a substring, so that look-behinds and ^ still see
  // what precedes `start`.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             start, anchored ? PCRE2_ANCHORED : 0, data.data, impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    // exchange lets a single thread see false, so the warning appears once per pattern, whatever
    // the negative code.
    if (!limit_logged_.exchange(true)) {
      PCRE2_UCHAR buffer[256];
      pcre2_get_error_message(rc, buffer, sizeof(buffer));
      get_logger(logger_name_)
          ->warn("Pattern search stopped ({}); treated as no match",
                 reinterpret_cast<const char*>(buffer));
    }
    return std::nullopt;
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.data);
  const uint32_t pairs = pcre2_get_ovector_count(data.data);
  RegexMatch match;
  match.groups.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE b = ovector[2 * i];
    const PCRE2_SIZE e = ovector[2 * i + 1];
    // rc is the highest group set plus one. For (a)|(b), the text "a" gives rc 2 with 3 pairs, so
    // group 2 lies beyond it; "b" gives rc 3, and group 1 is PCRE2_UNSET.
    if (b == PCRE2_UNSET || i >= static_cast<uint32_t>(rc)) {
      match.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      match.groups.emplace_back(b, e);
    }
  }
  return match;
}

// Copies the gap before each match, then its replacement; `copied` marks how much input is done.
// Replacing x* with - in "ab" gives "-a-b-": empty matches at 0, 1 and 2, with one letter copied
// after each of the first two.
std::string Pcre2Pattern::_replace_from(
    MatchData& data, std::string_view text, const RegexMatch& first,
    const std::function<std::string(const RegexMatch&)>& replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::optional<RegexMatch> match = first;
  while (match) {
    out.append(text.substr(copied, match->begin() - copied));
    out.append(replacement(*match));
    copied = match->end();
    std::size_t pos = match->end();
    if (match->end() == match->begin()) {
      // Empty match: step over one code point so the scan moves on.
      if (match->end() >= text.size()) break;
      const std::size_t next = text::next_codepoint(text, match->end());
      out.append(text.substr(match->end(), next - match->end()));
      copied = next;
      pos = next;
    }
    if (pos > text.size()) break;
    match = _search(data, text, pos, false);
  }
  // Also reached when a later search hits a limit: the remaining text is then kept unchanged.
  out.append(text.substr(copied));
  return out;
}

std::string Pcre2Pattern::replace_all(
    std::string_view text, const std::function<std::string(const RegexMatch&)>& replacement) const {
  MatchData data(impl_->code);
  const std::optional<RegexMatch> first = _search(data, text, 0, false);
  if (!first) return std::string(text);
  return _replace_from(data, text, *first, replacement);
}

std::string Pcre2Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [&](const RegexMatch&) { return std::string(replacement); });
}

bool Pcre2Pattern::replace_all_in(
    std::string& text, const std::function<std::string(const RegexMatch&)>& replacement) const {
  MatchData data(impl_->code);
  const std::optional<RegexMatch> first = _search(data, text, 0, false);
  if (!first) return false;
  // The result is built in a new string before the assignment, because the search reads `text`
  // through a view.
  text = _replace_from(data, text, *first, replacement);
  return true;
}

bool Pcre2Pattern::replace_all_in(std::string& text, std::string_view replacement) const {
  return replace_all_in(text, [&](const RegexMatch&) { return std::string(replacement); });
}

std::string Pcre2Pattern::quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // The cases are all ASCII, so the bytes of multi-byte characters pass through unchanged.
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '-': case '#':
      case ' ':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace delvanook
