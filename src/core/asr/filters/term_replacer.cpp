#include "core/asr/filters/term_replacer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"
#include "core/asr/filters/pcre2_pattern.h"
#include "core/asr/filters/russian_morphology.h"
#include "core/asr/filters/unicode_text.h"

namespace delvanook {

namespace {

constexpr const char* LOGGER_NAME = "term_replacer";

constexpr std::u32string_view SENTENCE_ENDS = U".!?…";
constexpr std::u32string_view NO_SPACE_BEFORE = U",.;:!?…)»\"]}";
constexpr std::u32string_view NO_SPACE_AFTER = U"(«\"[{";
constexpr std::u32string_view TRAILING_KEPT = U".,!?;:)»\"]}";

bool in(std::u32string_view set, char32_t cp) { return set.find(cp) != std::u32string_view::npos; }

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  if (needle.size() < 8) return haystack.find(needle) != std::string_view::npos;
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

bool all_letters(std::string_view word) {
  const std::u32string cps = text::decode(word);
  return !cps.empty() && std::all_of(cps.begin(), cps.end(), text::is_letter);
}

// The lookup table: DEFAULT_TERMS then EXTRA_FORMS, in order.
struct LookupTable {
  std::vector<TermEntry> entries;
  std::vector<std::u32string> keys;
  std::unordered_map<std::string_view, std::string_view> exact;

  LookupTable() {
    for (const auto& e : DEFAULT_TERMS) entries.push_back(e);
    for (const auto& e : EXTRA_FORMS) entries.push_back(e);
    for (const auto& e : entries) {
      keys.push_back(text::decode(e.key));
      exact[e.key] = e.replacement;
    }
  }
};

const LookupTable& lookup_table() {
  static const LookupTable table;
  return table;
}

struct PunctRule {
  std::string phrase;
  std::string mark;
  std::vector<std::size_t> words;  // ids in punct_vocabulary(): a cheap test before the regex
  std::unique_ptr<Pcre2Pattern> pattern;
  bool is_break = false;
  bool mark_is_word = false;
  std::size_t mark_index = 0;  // position in single_marks(), when not a break
};

// Every mark that is one code point (all but the line and paragraph breaks),
// each once, in table order.
std::u32string_view single_marks() {
  static const std::u32string marks = [] {
    std::u32string out;
    for (const auto& group : DEFAULT_PUNCT_PHRASES) {
      const std::u32string mark = text::decode(group.mark);
      if (mark.size() == 1 && mark[0] != U'\n' && out.find(mark[0]) == std::u32string::npos) {
        out += mark[0];
      }
    }
    return out;
  }();
  return marks;
}

// The words of every spoken punctuation phrase.
text::WordVocabulary& punct_vocabulary() {
  static text::WordVocabulary vocabulary;
  return vocabulary;
}

const std::vector<PunctRule>& punct_rules() {
  static const std::vector<PunctRule> rules = [] {
    std::vector<PunctRule> out;
    for (const auto& group : DEFAULT_PUNCT_PHRASES) {
      for (std::string_view phrase : group.phrases) {
        if (phrase.empty()) continue;
        PunctRule rule;
        rule.phrase = std::string(phrase);
        rule.mark = std::string(group.mark);
        rule.words = punct_vocabulary().add_words_of(text::fold_utf8(phrase));
        rule.is_break = group.mark.find('\n') != std::string_view::npos;
        const std::u32string mark = text::decode(group.mark);
        if (!rule.is_break) {
          // Every other mark is one code point; the comma step relies on it.
          if (mark.size() != 1) throw std::logic_error("punctuation mark longer than one character");
          rule.mark_index = single_marks().find(mark[0]);
        }
        rule.mark_is_word = std::any_of(mark.begin(), mark.end(), text::is_word);
        out.push_back(std::move(rule));
      }
    }
    if (single_marks().size() > 64) throw std::logic_error("too many punctuation marks");
    std::stable_sort(out.begin(), out.end(), [](const PunctRule& a, const PunctRule& b) {
      return text::codepoint_length(a.phrase) > text::codepoint_length(b.phrase);
    });
    for (auto& rule : out) {
      // The look-behind makes a candidate start only at the beginning of a
      // white-space run and the runs are possessive, so every run is scanned
      // once; the matches are those of ",\s*|\s+|^" before the phrase.
      rule.pattern = std::make_unique<Pcre2Pattern>(
          "(?:,\\s*+|(?<!\\s)\\s++|^)" + Pcre2Pattern::quote(rule.phrase) + "(?!\\w)",
          REGEX_CASELESS, LOGGER_NAME);
    }
    return out;
  }();
  return rules;
}

struct MultiRule {
  std::string folded;
  std::string replacement;
  std::unique_ptr<Pcre2Pattern> pattern;
};

const std::vector<MultiRule>& multi_rules() {
  static const std::vector<MultiRule> rules = [] {
    std::vector<MultiRule> out;
    for (const auto& term : DEFAULT_MULTI_TERMS) {
      out.push_back({text::fold_utf8(term.key), std::string(term.replacement),
                     std::make_unique<Pcre2Pattern>(Pcre2Pattern::quote(term.key), REGEX_CASELESS,
                                                    LOGGER_NAME)});
    }
    return out;
  }();
  return rules;
}

// Every "mark, optional white space, comma" reduced to the mark.
std::string drop_comma_after(std::string text, std::string_view mark) {
  std::size_t pos = text.find(mark);
  if (pos == std::string::npos) return text;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  while (pos != std::string::npos) {
    const std::size_t after = pos + mark.size();
    const std::size_t k = text::skip_spaces(text, after);
    if (k < text.size() && text[k] == ',') {
      out.append(text, copied, after - copied);
      copied = k + 1;
      changed = true;
      pos = text.find(mark, k + 1);
    } else {
      pos = text.find(mark, text::next_codepoint(text, pos));
    }
  }
  if (!changed) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// Steps after the phrase replacements: spacing, line trimming and capitals.
// Each step only ever drops characters, so all of them work in one buffer.
std::string tidy(std::string_view utf8) {
  std::u32string v = text::decode(utf8);
  std::size_t n = v.size();

  // Runs of spaces and tabs become one space.
  std::size_t w = 0;
  char32_t previous = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const char32_t cp = v[r];
    if (cp == U' ' || cp == U'\t') {
      const bool repeat = w > 0 && v[w - 1] == U' ' && r > 0 && (previous == U' ' || previous == U'\t');
      previous = cp;
      if (repeat) continue;
      v[w++] = U' ';
    } else {
      previous = cp;
      v[w++] = cp;
    }
  }
  n = w;

  // No white space before closing marks.
  w = 0;
  for (std::size_t i = 0; i < n;) {
    if (text::is_space(v[i])) {
      std::size_t j = i;
      while (j < n && text::is_space(v[j])) ++j;
      if (j < n && in(NO_SPACE_BEFORE, v[j])) {
        v[w++] = v[j];
        i = j + 1;
      } else {
        while (i < j) v[w++] = v[i++];
      }
    } else {
      v[w++] = v[i++];
    }
  }
  n = w;

  // No white space after opening marks.
  w = 0;
  for (std::size_t i = 0; i < n;) {
    const char32_t cp = v[i];
    v[w++] = cp;
    if (in(NO_SPACE_AFTER, cp)) {
      std::size_t j = i + 1;
      while (j < n && text::is_space(v[j])) ++j;
      i = (j > i + 1) ? j : i + 1;
    } else {
      ++i;
    }
  }
  n = w;

  // Every line trimmed; at most one empty line in a row.
  w = 0;
  for (std::size_t start = 0; start <= n;) {
    std::size_t end = start;
    while (end < n && v[end] != U'\n') ++end;
    std::size_t lb = start;
    std::size_t le = end;
    while (lb < le && text::is_space(v[lb])) ++lb;
    while (le > lb && text::is_space(v[le - 1])) --le;
    while (lb < le) v[w++] = v[lb++];
    if (end == n) break;
    v[w++] = U'\n';
    start = end + 1;
  }
  n = w;
  w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] == U'\n' && w >= 2 && v[w - 1] == U'\n' && v[w - 2] == U'\n') continue;
    v[w++] = v[i];
  }
  n = w;
  v.resize(n);

  // Capitals after sentence ends, after line breaks and at the start.
  std::vector<bool> upper(n, false);
  for (std::size_t i = 0; i < n;) {
    if (in(SENTENCE_ENDS, v[i])) {
      std::size_t j = i + 1;
      while (j < n && text::is_space(v[j])) ++j;
      if (j > i + 1 && j < n) {
        upper[j] = true;
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
  for (std::size_t i = 0; i < n;) {
    if (v[i] == U'\n') {
      std::size_t j = i;
      while (j < n && v[j] == U'\n') ++j;
      if (j < n && !text::is_space(v[j])) {
        upper[j] = true;
        i = j + 1;
        continue;
      }
      i = j;
      continue;
    }
    ++i;
  }
  if (n > 0 && text::is_letter(v[0])) upper[0] = true;

  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (upper[i] && v[i] >= 0x80) {
      std::string one;
      text::append_utf8(one, v[i]);
      out += text::to_upper(one);
    } else if (upper[i] && v[i] >= U'a' && v[i] <= U'z') {
      out.push_back(static_cast<char>(v[i] - 32));
    } else {
      text::append_utf8(out, v[i]);
    }
  }
  const std::string_view trimmed = text::trim(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

// The single-character marks a comma directly follows (white space between
// allowed) somewhere in the text, as a bit per position in `marks`.
std::uint64_t marks_before_commas(std::string_view utf8, std::u32string_view marks) {
  std::uint64_t found = 0;
  char32_t last = 0;  // the last code point that is not white space
  bool any = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const text::Codepoint c = text::decode_at(utf8, i);
    i = c.next;
    if (c.value == U',' && any) {
      const std::size_t at = marks.find(last);
      if (at != std::u32string_view::npos) found |= std::uint64_t{1} << at;
    }
    if (!text::is_space(c.value)) {
      last = c.value;
      any = true;
    }
  }
  return found;
}

std::string punctuate(std::string text) {
  // Marks and removed commas never join two words unless the mark is itself a
  // word character ("_"), so the words are looked up again only then.
  const std::vector<PunctRule>& rules = punct_rules();
  const text::WordVocabulary& vocabulary = punct_vocabulary();
  const std::u32string_view marks = single_marks();
  std::vector<bool> present = vocabulary.find_in(text);
  // A mark's comma step changes nothing unless the mark is followed by a
  // comma somewhere; which marks are is found again after a phrase was
  // replaced. A comma step itself only removes commas that follow its own
  // mark, which gives no other mark a comma: the set stays a valid test.
  std::optional<std::uint64_t> commas;
  for (const PunctRule& rule : rules) {
    bool changed = false;
    if (text::all_present(present, rule.words)) {
      std::string replaced = rule.pattern->replace_all(text, rule.mark);
      changed = replaced != text;
      text = std::move(replaced);
      if (changed) commas.reset();
    }
    if (!rule.is_break) {
      if (!commas) commas = marks_before_commas(text, marks);
      if ((*commas >> rule.mark_index) & 1) {
        std::string reduced = drop_comma_after(text, rule.mark);
        changed = changed || reduced.size() != text.size();
        text = std::move(reduced);
      }
    }
    if (changed && rule.mark_is_word) present = vocabulary.find_in(text);
  }
  return tidy(text);
}

struct FuzzyCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::optional<std::string>> entries;
};

FuzzyCache& fuzzy_cache() {
  static FuzzyCache cache;
  return cache;
}

}  // namespace

std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> fuzzy_lookup(std::string_view bare_word) {
  const std::u32string word = text::decode(bare_word);
  if (word.size() < FUZZY_MIN_LENGTH) return std::nullopt;
  FuzzyCache& cache = fuzzy_cache();
  const std::string key(bare_word);
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  }
  const LookupTable& table = lookup_table();
  double best_score = FUZZY_THRESHOLD;
  std::optional<std::string> best;
  for (std::size_t i = 0; i < table.keys.size(); ++i) {
    const std::u32string& candidate = table.keys[i];
    const double longer = static_cast<double>(std::max(candidate.size(), word.size()));
    const double difference =
        static_cast<double>(candidate.size() > word.size() ? candidate.size() - word.size()
                                                           : word.size() - candidate.size());
    if (difference > FUZZY_LENGTH_SLACK * longer) continue;
    const double score = 1.0 - static_cast<double>(levenshtein(word, candidate)) / longer;
    if (score > best_score) {
      best_score = score;
      best = std::string(table.entries[i].replacement);
    }
  }
  std::unique_lock lock(cache.mutex);
  cache.entries.emplace(key, best);
  return best;
}

std::size_t fuzzy_cache_size() {
  FuzzyCache& cache = fuzzy_cache();
  std::shared_lock lock(cache.mutex);
  return cache.entries.size();
}

std::string apply_spoken_punctuation(std::string_view text) {
  if (text.empty()) return std::string();
  return punctuate(text::valid_utf8(text));
}

TermReplacer::TermReplacer(TermReplacerOptions options) : options_(std::move(options)) {
  lookup_table();
  punct_rules();
  multi_rules();
}

TermReplacer::~TermReplacer() = default;

const RussianMorphology* TermReplacer::_morphology() const {
  std::call_once(morphology_once_, [this] {
    std::string error;
    morphology_ = RussianMorphology::open(options_.affix_path, options_.dictionary_path, &error);
    if (!morphology_) {
      get_logger(LOGGER_NAME)
          ->warn("Russian morphological analyser unavailable ({}); term replacement will use "
                 "exact matches only",
                 error);
    }
  });
  return morphology_.get();
}

bool TermReplacer::morphology_available() const { return _morphology() != nullptr; }

std::optional<std::string> TermReplacer::lookup(std::string_view bare) const {
  const LookupTable& table = lookup_table();
  if (auto it = table.exact.find(bare); it != table.exact.end()) return std::string(it->second);
  // Only words made of letters go further: a near match must never swallow
  // digits or punctuation that the word carries.
  if (!all_letters(bare)) return std::nullopt;
  if (const RussianMorphology* morphology = _morphology()) {
    const std::vector<std::string> forms = morphology->normal_forms(bare);
    if (!forms.empty()) {
      if (auto it = table.exact.find(forms.front()); it != table.exact.end()) {
        return std::string(it->second);
      }
    }
  }
  return fuzzy_lookup(bare);
}

std::string TermReplacer::replace(std::string_view input) const {
  if (input.empty()) return std::string(input);
  std::string text = punctuate(text::valid_utf8(input));

  std::string folded = text::fold_utf8(text);
  for (const MultiRule& rule : multi_rules()) {
    if (!contains(folded, rule.folded)) continue;
    text = rule.pattern->replace_all(text, rule.replacement);
    folded = text::fold_utf8(text);
  }

  std::string out;
  out.reserve(text.size() + 16);
  auto log = get_logger(LOGGER_NAME);
  // The answer for a word depends only on the word, so each distinct word of
  // this text is looked up once.
  std::unordered_map<std::string_view, std::optional<std::string>> answers;
  const std::string_view view(text);
  std::size_t pos = 0;
  while (pos < view.size()) {
    std::size_t word_start = pos;
    while (word_start < view.size()) {
      const text::Codepoint c = text::decode_at(view, word_start);
      if (!text::is_space(c.value)) break;
      word_start = c.next;
    }
    out.append(view, pos, word_start - pos);
    if (word_start >= view.size()) break;
    std::size_t word_end = word_start;
    while (word_end < view.size()) {
      const text::Codepoint c = text::decode_at(view, word_end);
      if (text::is_space(c.value)) break;
      word_end = c.next;
    }
    const std::string_view word = view.substr(word_start, word_end - word_start);
    const std::string_view kept_head = text::rstrip_chars(word, TRAILING_KEPT);
    const std::string_view suffix = word.substr(kept_head.size());
    auto [it, inserted] = answers.try_emplace(kept_head);
    if (inserted) it->second = lookup(text::to_lower(kept_head));
    const std::optional<std::string>& replacement = it->second;
    if (replacement) {
      log->debug("Replaced '{}' with '{}'", word, *replacement);
      out += *replacement;
      out.append(suffix);
    } else {
      out.append(word);
    }
    pos = word_end;
  }
  return out;
}

std::string replace_terms(std::string_view text) {
  // Kept for the life of the process: freeing the dictionary at exit only costs time.
  static const TermReplacer& replacer = *new TermReplacer();
  return replacer.replace(text);
}

}  // namespace delvanook
