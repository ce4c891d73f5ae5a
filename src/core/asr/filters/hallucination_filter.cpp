#include "core/asr/filters/hallucination_filter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"
#include "core/asr/filters/pcre2_pattern.h"
#include "core/asr/filters/unicode_text.h"

namespace delvanook {

// The removed phrases are recognised text, so they are logged in the transcript zone.
static constexpr const char* LOGGER_NAME = "transcriber.hallucination_filter";

const std::array<std::string_view, 166> HallucinationFilter::BAG_OF_HALLUCINATIONS = {
    // whole-text phrases
    "you", "bye", "the end", "...", "…", "thank you", "thanks", "okay", "i'm sorry", "oh my god",
    "the", "so", "caption by", "swr 2020", "swr 2021", "satsang", "субтитры", "перевод",
    "всем пока", "корректор", "það er að", "見てくれてありがとう", "谢谢观看", "谢谢观看 下集再见",
    "תודה רבה", "ممنون", "tchau", "fim", "peace out", "stay tuned", "meow", "music", "ontario",
    "amara.org",
    // searched phrases
    "thanks for watching", "thank you for watching", "thanks for watching please subscribe",
    "thank you for watching please subscribe", "thank you for watching and see you next time",
    "thank you for watching and i'll see you in the next video", "thank you so much for watching",
    "thank you very much for watching", "please subscribe", "like and subscribe",
    "don't forget to subscribe", "don't forget to like and subscribe",
    "don't forget to like comment and subscribe", "please like and subscribe",
    "please subscribe to my channel", "see you in the next video", "see you next time",
    "see you in the next one", "i'll see you in the next video",
    "hello everyone welcome to my channel", "welcome back to the channel", "welcome to my channel",
    "if you enjoyed this video please give it a thumbs up", "leave a comment down below",
    "hit the bell icon", "click the link in the description",
    "check out the links in the description", "thank you for having me", "subtitles by",
    "subtitles created by", "transcribed by", "translated by", "captions by",
    "if the sentence is cut off do not make up words to fill in the rest of the sentence",
    "untertitel im auftrag des zdf", "merci d'avoir regardé cette vidéo", "gracias por ver el video",
    "críbete al canal gracias", "obrigado por assistir", "спасибо за просмотр",
    "подписывайтесь на канал", "подписывайтесь на мой канал", "подписывайтесь", "ставьте лайк",
    "ставьте лайки", "субтитры сделаны", "продолжение следует", "установляйте субтитры на сайте",
    "не забудьте подписаться", "не забудьте поставить лайк", "до встречи в следующем видео",
    "до свидания", "субтитры создавал", "редактор субтитров", "hvað er það", "hvað er þetta",
    "það er að vera", "thank you. thank you.", "thank you. thank you. thank you.", "thanks. thanks.",
    "ご視聴ありがとうございました", "شكرا على المشاهدة", "شكرا للمشاهدة", "시청해주셔서 감사합니다",
    "abone olmayı unutmayın", "izlediğiniz için teşekkürler", "izlədiyiniz üçün təşəkkürlər",
    "ευχαριστώ που παρακολουθήσατε", "terima kasih telah menonton",
    "terima kasih sudah menonton jangan lupa subscribe like", "kiitos kun katsoit",
    "kiitos kun katsoit tehdään yhdessä uutta videota",
    "kiitos kun katsoit tämä on seuraava video kiitos", "köszi hogy megnézted",
    "grazie per la visione", "gràcies per veure'm", "gràcies per veure'ns",
    "hvala što pratite kanal", "установляйце субтытры на сайце", "ata la próxima", "sampai jumpa",
    "kwa hivyo kwa hivyo", "ขอบคุณที่รับชม", "cảm ơn các bạn đã xem", "terima kasih kerana menonton",
    "mulțumesc pentru vizionare", "tack för att ni tittade", "tak fordi i så med",
    "takk for at dere så på", "дякую за перегляд", "підписуйтесь на канал", "ďakujem za sledovanie",
    "благодаря за гледането", "хвала што сте гледали", "ačiū kad žiūrėjote",
    "paldies par skatīšanos", "i'm not sure what i'm doing here",
    "i'm not sure if this is the right way to do it but i'm not sure if this",
    "this video is sponsored by", "let me know in the comments",
    "let me know what you think in the comments below", "smash that like button",
    "thanks for listening", "thank you for listening", "that's all for today", "that's it for today",
    "that is all for today", "until next time",
    // subtitle-credit lines reproduced from film subtitles
    "subtitles by the amara.org community", "untertitel der amara.org-community",
    "sous-titres réalisés par la communauté d'amara.org", "sottotitoli creati dalla comunità amara.org",
    "subtítulos realizados por la comunidad de amara.org", "legendas pela comunidade amara.org",
    "legendas pela comunidade de amara.org", "ondertiteld door de amara.org gemeenschap",
    "napisy stworzone przez społeczność amara.org", "字幕由amara.org社区提供",
    "sous-titrage st' 501", "subtitles by sub-zero", "english subtitles by rhoda",
    "sottotitoli e revisione a cura di qtss", "legendas por rodrigo alves", "titulky vytvořil johnyx",
    "субтитры сделал dimatorzok", "редактор субтитров а.синецкая", "корректор а.егорова",
    "for more information visit www.fema.gov", "untertitelung des zdf, 2020",
    "untertitelung des zdf, 2021", "satsang with mooji", "www.mooji.org",
};

const std::array<std::string_view, 3> HallucinationFilter::LOOP_PATTERNS = {
    "(.{10,}?)\\1{2,}",
    "(\\b\\w{3,}\\b)\\s+\\1\\s+\\1",
    "(.{5,}?)\\1{3,}",
};

struct HallucinationFilter::SearchPhrase {
  std::vector<std::size_t> words;  // ids of its words in vocabulary_: a cheap test before the regex
  std::unique_ptr<Pcre2Pattern> pattern;
};

namespace {

constexpr std::u32string_view TRAILING_PUNCT = U".,!?;:";
constexpr std::size_t LOG_PREVIEW = 30;
// Candidates of one loop search that the pattern may reject before the search
// gives up.
constexpr std::size_t LOOP_REJECTION_LIMIT = 1'000;

std::string_view strip_for_exact(std::string_view text) {
  return text::rstrip_chars(text::trim(text), TRAILING_PUNCT);
}

// Whether the text has more than `limit` code points.
bool longer_than(std::string_view utf8, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); i = text::next_codepoint(utf8, i)) {
    if (++count > limit) return true;
  }
  return false;
}

// Runs of white space become one space; leading and trailing ones go.
std::string collapse_spaces(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool pending = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t next = i + 1;
    bool space = false;
    if (lead < 0x80) {
      space = text::is_space(lead);
    } else {
      const text::Codepoint c = text::decode_at(utf8, i);
      next = c.next;
      space = text::is_space(c.value);
    }
    if (space) {
      pending = true;
    } else {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(utf8, i, next - i);
    }
    i = next;
  }
  return out;
}

// Finds where a "(unit){copies}" repetition with a unit of at least `min_unit`
// characters can start: positions i with some unit length L >= min_unit for
// which f[i, i + copies * L) repeats with period L. The regular expression then
// confirms each candidate and picks the unit itself (leftmost start, shortest
// unit), so this only has to name every start where a match can begin.
//
// Every unit length L lies in one band [B, 2B) of a power of two B. When
// f[i, i + copies * L) has period L, f[t] == f[t + L] for every t in
// [i, i + (copies - 1) * L), so some multiple q of (copies - 1) * B lies in that
// range. For each band only those sampled q are tried against every L of the
// band; the run of positions t with f[t] == f[t + L] around q is measured (by
// direct comparison, then by prefix hashes for long runs) and gives a whole
// interval of valid starts at once. A run already measured for L is not
// measured again. The work is O(n log n) on any text and the only memory of
// the size of the text is the folded text itself (and the prefix hashes, made
// only when a long run turns up).
//
// The working arrays live in a LoopScratch so that the loop searches of one
// filter call share their memory.
struct LoopScratch {
  std::vector<char32_t> folded;  // the text's code points, case-folded
  std::vector<std::uint64_t> prefix;
  std::vector<std::uint32_t> run_end;
  std::vector<std::pair<std::size_t, std::size_t>> starts;
};

class RepeatFinder {
 public:
  RepeatFinder(LoopScratch& scratch, std::size_t min_unit, std::size_t copies)
      : f_(scratch.folded), copies_(copies), prefix_(scratch.prefix), starts_(scratch.starts) {
    starts_.clear();
    const std::size_t n = f_.size();
    if (min_unit == 0 || copies < 2 || n < min_unit * copies) return;
    const std::size_t max_unit = n / copies;
    std::vector<std::uint32_t>& run_end = scratch.run_end;
    run_end.assign(max_unit + 1, 0);
    const char32_t* f = f_.data();
    for (std::size_t band = 1; band <= max_unit; band *= 2) {
      const std::size_t lo = std::max(band, min_unit);
      const std::size_t hi = std::min(2 * band - 1, max_unit);
      if (lo > hi) continue;
      const std::size_t step = (copies - 1) * band;
      for (std::size_t q = 0; q + lo < n; q += step) {
        const std::size_t top = std::min(hi, n - 1 - q);
        const char32_t first = f[q];
        for (std::size_t unit = lo; unit <= top; ++unit) {
          if (f[q + unit] != first || q < run_end[unit]) continue;
          const std::size_t forward = extend_forward(q, unit);
          const std::size_t run_begin = q - extend_backward(q, unit);
          const std::size_t end = q + forward;  // f[t] == f[t + unit] for t in [run_begin, end)
          run_end[unit] = static_cast<std::uint32_t>(end);
          if (end >= run_begin + (copies - 1) * unit) {
            starts_.emplace_back(run_begin, end - (copies - 1) * unit);
          }
        }
      }
    }
    std::sort(starts_.begin(), starts_.end());
    std::size_t merged = 0;
    for (std::size_t k = 0; k < starts_.size(); ++k) {
      if (merged > 0 && starts_[k].first <= starts_[merged - 1].second + 1) {
        starts_[merged - 1].second = std::max(starts_[merged - 1].second, starts_[k].second);
      } else {
        starts_[merged++] = starts_[k];
      }
    }
    starts_.resize(merged);
  }

  // The first candidate start >= `from` (in code points), if any. `from` must
  // not decrease from one call to the next.
  std::optional<std::size_t> next(std::size_t from) {
    while (cursor_ < starts_.size() && starts_[cursor_].second < from) ++cursor_;
    if (cursor_ == starts_.size()) return std::nullopt;
    return std::max(from, starts_[cursor_].first);
  }

 private:
  static constexpr std::uint64_t MOD = (std::uint64_t{1} << 61) - 1;
  static constexpr std::uint64_t BASE = 1'000'003;
  // Runs up to this long are compared directly (character by character, then
  // in blocks); longer ones by prefix hashes.
  static constexpr std::size_t DIRECT_COMPARE = 64;
  static constexpr std::size_t BLOCK_COMPARE = 1024;
  static constexpr std::size_t BLOCK = 16;

  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const std::uint64_t folded = static_cast<std::uint64_t>(product & MOD) +
                                 static_cast<std::uint64_t>(product >> 61);
    return folded >= MOD ? folded - MOD : folded;
  }

  // Hash of f[at, at + 2^s).
  std::uint64_t hash(std::size_t at, std::size_t s) const {
    const std::uint64_t shifted = mul(prefix_[at], pow2_[s]);
    const std::uint64_t h = prefix_[at + (std::size_t{1} << s)];
    return h >= shifted ? h - shifted : h + MOD - shifted;
  }

  void ensure_hashes() {
    if (!pow2_.empty()) return;
    const std::size_t n = f_.size();
    prefix_.resize(n + 1);
    prefix_[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      prefix_[i + 1] = mul(prefix_[i], BASE) + static_cast<std::uint64_t>(f_[i]) + 1;
      if (prefix_[i + 1] >= MOD) prefix_[i + 1] -= MOD;
    }
    std::uint64_t power = BASE;
    for (std::size_t length = 1; length <= n; length *= 2) {
      pow2_.push_back(power);
      power = mul(power, power);
    }
  }

  // Length of the run of t >= q with f[t] == f[t + unit].
  std::size_t extend_forward(std::size_t q, std::size_t unit) {
    const std::size_t limit = f_.size() - q - unit;
    std::size_t k = 0;
    while (k < limit && k < DIRECT_COMPARE && f_[q + k] == f_[q + unit + k]) ++k;
    if (k < DIRECT_COMPARE || k == limit) return k;
    const std::size_t cap = std::min(limit, BLOCK_COMPARE);
    while (k + BLOCK <= cap &&
           std::memcmp(&f_[q + k], &f_[q + unit + k], BLOCK * sizeof(char32_t)) == 0) {
      k += BLOCK;
    }
    while (k < cap && f_[q + k] == f_[q + unit + k]) ++k;
    if (k < cap || k == limit) return k;
    ensure_hashes();
    for (std::size_t s = pow2_.size(); s-- > 0;) {
      const std::size_t length = std::size_t{1} << s;
      if (length <= limit - k && hash(q + k, s) == hash(q + unit + k, s)) k += length;
    }
    return k;
  }

  // Length of the run of t < q with f[t] == f[t + unit].
  std::size_t extend_backward(std::size_t q, std::size_t unit) {
    std::size_t k = 0;
    while (k < q && k < DIRECT_COMPARE && f_[q - 1 - k] == f_[q + unit - 1 - k]) ++k;
    if (k < DIRECT_COMPARE || k == q) return k;
    const std::size_t cap = std::min(q, BLOCK_COMPARE);
    while (k + BLOCK <= cap && std::memcmp(&f_[q - k - BLOCK], &f_[q + unit - k - BLOCK],
                                           BLOCK * sizeof(char32_t)) == 0) {
      k += BLOCK;
    }
    while (k < cap && f_[q - 1 - k] == f_[q + unit - 1 - k]) ++k;
    if (k < cap || k == q) return k;
    ensure_hashes();
    for (std::size_t s = pow2_.size(); s-- > 0;) {
      const std::size_t length = std::size_t{1} << s;
      if (length <= q - k && hash(q - k - length, s) == hash(q + unit - k - length, s)) k += length;
    }
    return k;
  }

  const std::vector<char32_t>& f_;
  std::size_t copies_;
  std::vector<std::uint64_t>& prefix_;
  std::vector<std::pair<std::size_t, std::size_t>>& starts_;  // sorted, disjoint, inclusive
  std::vector<std::uint64_t> pow2_;                           // BASE^(2^s), once hashes exist
  std::size_t cursor_ = 0;
};

// The text's code points, case-folded.
void decode_folded(std::string_view utf8, std::vector<char32_t>& folded) {
  folded.clear();
  folded.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      folded.push_back(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++i;
      continue;
    }
    const text::Codepoint c = text::decode_at(utf8, i);
    folded.push_back(text::fold(c.value));
    i = c.next;
  }
}

// Byte offsets of code-point positions, for positions that never go back.
class ForwardOffsets {
 public:
  explicit ForwardOffsets(std::string_view utf8) : text_(utf8) {}
  // Byte offset of code point `index` (index >= every index asked before).
  std::size_t byte_of(std::size_t index) {
    while (index_ < index) advance();
    return byte_;
  }
  // Index of the code point that starts at byte `offset` (a code-point boundary).
  std::size_t index_of(std::size_t offset) {
    while (byte_ < offset) advance();
    return index_;
  }

 private:
  void advance() {
    byte_ = text::next_codepoint(text_, byte_);
    ++index_;
  }
  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t byte_ = 0;
};

// Replaces every match of a "(unit)\1{k,}" loop pattern by its unit. Returns
// the first match's unit, when there was one.
std::optional<std::string> collapse_repeats(const Pcre2Pattern& pattern, std::size_t min_unit,
                                            std::size_t copies, std::string& text,
                                            LoopScratch& scratch, bool& budget_logged) {
  // Positions are kept in 32 bits; longer texts (4 GiB) are never dictated.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  decode_folded(text, scratch.folded);
  RepeatFinder finder(scratch, min_unit, copies);
  const std::string_view view(text);
  ForwardOffsets offsets(view);
  std::optional<std::string> first_unit;
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  std::size_t rejected = 0;
  while (auto start = finder.next(from)) {
    std::optional<RegexMatch> found = pattern.search(view, offsets.byte_of(*start), true);
    if (!found) {
      // Folding and the pattern's caseless matching disagree on some rare
      // characters; a candidate the pattern rejects is passed over.
      if (++rejected > LOOP_REJECTION_LIMIT) {
        if (!budget_logged) {
          budget_logged = true;
          get_logger(LOGGER_NAME)->warn("Loop search stopped at its work limit; treated as no match");
        }
        break;
      }
      from = *start + 1;
      continue;
    }
    const std::string_view unit = found->group(view, 1);
    if (!first_unit) {
      first_unit = std::string(unit);
      out.reserve(text.size());
    }
    out.append(view.substr(copied, found->begin() - copied));
    out.append(unit);
    copied = found->end();
    from = offsets.index_of(found->end());
  }
  if (first_unit) {
    out.append(view.substr(copied));
    text = std::move(out);
  }
  return first_unit;
}

}  // namespace

HallucinationFilter::HallucinationFilter() {
  for (std::string_view phrase : BAG_OF_HALLUCINATIONS) {
    if (text::codepoint_length(phrase) <= EXACT_MAX_LENGTH) {
      exact_.insert(std::string(phrase));
      continue;
    }
    SearchPhrase entry;
    entry.words = vocabulary_.add_words_of(text::fold_utf8(phrase));
    entry.pattern = std::make_unique<Pcre2Pattern>("\\b" + Pcre2Pattern::quote(phrase) + "\\b",
                                                   REGEX_CASELESS, LOGGER_NAME);
    search_.push_back(std::move(entry));
  }
  long_loop_ = std::make_unique<Pcre2Pattern>(LOOP_PATTERNS[0], REGEX_CASELESS | REGEX_DOTALL,
                                              LOGGER_NAME);
  word_loop_ = std::make_unique<Pcre2Pattern>(LOOP_PATTERNS[1], REGEX_CASELESS | REGEX_DOTALL,
                                              LOGGER_NAME);
  short_loop_ = std::make_unique<Pcre2Pattern>(LOOP_PATTERNS[2], REGEX_CASELESS | REGEX_DOTALL,
                                               LOGGER_NAME);
}

HallucinationFilter::~HallucinationFilter() = default;

std::size_t HallucinationFilter::exact_phrase_count() const { return exact_.size(); }
std::size_t HallucinationFilter::search_phrase_count() const { return search_.size(); }

bool HallucinationFilter::_is_exact_phrase(std::string_view text) const {
  const std::string_view stripped = strip_for_exact(text);
  // Lower-casing never shortens a text in code points, and no whole-text
  // phrase is longer than EXACT_MAX_LENGTH.
  if (longer_than(stripped, EXACT_MAX_LENGTH)) return false;
  return exact_.count(text::to_lower(stripped)) > 0;
}

std::string HallucinationFilter::_remove_loops(std::string text,
                                               std::vector<std::string>& removed) const {
  static std::atomic<bool> budget_logged_once{false};
  bool budget_logged = budget_logged_once.load();
  auto record = [&](std::string_view unit) {
    removed.push_back("loop: " + text::truncate_codepoints(unit, LOG_PREVIEW) + "...");
  };
  LoopScratch scratch;
  if (auto unit = collapse_repeats(*long_loop_, 10, 3, text, scratch, budget_logged)) record(*unit);
  std::optional<std::string> word_unit;
  word_loop_->replace_all_in(text, [&](const RegexMatch& m) {
    std::string unit(m.group(text, 1));
    if (!word_unit) word_unit = unit;
    return unit;
  });
  if (word_unit) record(*word_unit);
  if (auto unit = collapse_repeats(*short_loop_, 5, 4, text, scratch, budget_logged)) record(*unit);
  if (budget_logged) budget_logged_once.store(true);
  return text;
}

FilterResult HallucinationFilter::filter(std::string_view input) const {
  FilterResult result;
  std::string repaired;
  std::string_view original = input;
  if (!text::is_valid_utf8(input)) {
    repaired = text::valid_utf8(input);
    original = repaired;
  }
  if (text::is_blank(original)) return result;

  std::string text(original);
  if (_is_exact_phrase(text)) {
    result.removed_phrases.emplace_back(strip_for_exact(text));
    text.clear();
  }

  if (!text.empty()) {
    const std::vector<bool> present = vocabulary_.find_in(text);
    for (const SearchPhrase& phrase : search_) {
      if (!text::all_present(present, phrase.words)) continue;
      auto first = phrase.pattern->search(text);
      if (!first) continue;
      result.removed_phrases.emplace_back(first->group(text));
      // Deleting a word-bounded phrase never joins two words, so the words
      // found stay a valid (if generous) test.
      phrase.pattern->replace_all_in(text, std::string_view());
    }
  }

  text = _remove_loops(std::move(text), result.removed_phrases);
  text = collapse_spaces(text);

  if (text::codepoint_length(text) < MIN_VALID_LENGTH) {
    result.removed_phrases.push_back("too_short: " + text::truncate_codepoints(original, LOG_PREVIEW));
    text.clear();
  }

  result.text = std::move(text);
  result.had_hallucinations = !result.removed_phrases.empty();
  if (result.had_hallucinations) {
    auto log = get_logger(LOGGER_NAME);
    for (const auto& removed : result.removed_phrases) log->debug("Removed: {}", removed);
  }
  return result;
}

bool HallucinationFilter::is_likely_hallucination(std::string_view input, double duration_sec,
                                                  double avg_logprob, double no_speech_prob) const {
  std::string repaired;
  std::string_view text = input;
  if (!text::is_valid_utf8(input)) {
    repaired = text::valid_utf8(input);
    text = repaired;
  }
  if (_is_exact_phrase(text)) return true;
  const std::size_t trimmed_length = text::codepoint_length(text::trim(text));
  const std::vector<bool> present = vocabulary_.find_in(text);
  for (const SearchPhrase& phrase : search_) {
    if (!text::all_present(present, phrase.words)) continue;
    auto match = phrase.pattern->search(text);
    if (match && static_cast<double>(text::codepoint_length(match->group(text))) >
                     0.7 * static_cast<double>(trimmed_length)) {
      return true;
    }
  }
  if (avg_logprob < -1.5) return true;
  if (no_speech_prob > 0.6 && avg_logprob < -0.5) return true;
  return false;
}

const std::unordered_set<std::string>& known_hallucinations() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    for (std::string_view phrase : HallucinationFilter::BAG_OF_HALLUCINATIONS) {
      s.insert(text::to_lower(phrase));
    }
    for (std::string_view extra :
         {"adiós", "再见", "谢谢", "tschüss", "лайк", "شكرا", "конец", "ありがとう", "さようなら",
          "감사합니다", "подписка", "see ya", "good bye", "au revoir", "take care", "good night",
          "end of video", "good evening", "thanks a lot", "ring the bell", "see you later",
          "thank you all", "thanks everyone", "to be continued", "subscribe to the channel", "danke",
          "merci", "grazie", "goodbye", "gracias", "obrigada", "obrigado", "arrivederci"}) {
      s.insert(std::string(extra));
    }
    return s;
  }();
  return set;
}

bool is_known_hallucination(std::string_view text) {
  const std::string valid = text::valid_utf8(text);
  const std::string key = text::to_lower(text::rstrip_chars(text::trim(valid), U".,!?"));
  return known_hallucinations().count(key) > 0;
}

}  // namespace delvanook
