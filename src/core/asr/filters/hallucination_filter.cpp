#include "core/asr/filters/hallucination_filter.h"

#include <algorithm>
#include <functional>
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
  std::string first_word;  // case-folded first word: a cheap test before the regex
  std::unique_ptr<Pcre2Pattern> pattern;
};

namespace {

constexpr std::u32string_view TRAILING_PUNCT = U".,!?;:";
constexpr std::size_t LOG_PREVIEW = 30;
// Work allowed to the repeat index of one loop search, in compared characters.
constexpr std::size_t LOOP_SEARCH_BUDGET = 4'000'000;

std::string strip_for_exact(std::string_view text) {
  return std::string(text::rstrip_chars(text::trim(text), TRAILING_PUNCT));
}

std::string collapse_spaces(std::string_view utf8) {
  const std::u32string cps = text::decode(utf8);
  std::string out;
  out.reserve(utf8.size());
  bool pending = false;
  for (char32_t cp : cps) {
    if (text::is_space(cp)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    text::append_utf8(out, cp);
  }
  return out;
}

// Finds where a "(unit){copies}" repetition with a unit of at least `min_unit`
// characters can start, scanning like the regular expression would (leftmost
// start, shortest unit). A repeat index over `min_unit`-grams keeps this linear
// on ordinary text; the regular expression then confirms each candidate.
class RepeatFinder {
 public:
  RepeatFinder(std::u32string folded, std::size_t min_unit, std::size_t copies)
      : f_(std::move(folded)), m_(min_unit), copies_(copies) {
    if (f_.size() < m_ * copies_) return;
    const std::size_t grams = f_.size() - m_ + 1;
    ids_.resize(grams);
    // Rolling hash of every gram; equal hashes only nominate candidates, the
    // characters are compared before anything is accepted.
    constexpr std::uint64_t BASE = 1'000'003;
    std::uint64_t power = 1;
    for (std::size_t k = 1; k < m_; ++k) power *= BASE;
    std::uint64_t hash = 0;
    for (std::size_t k = 0; k < m_; ++k) hash = hash * BASE + f_[k];
    std::unordered_map<std::uint64_t, std::size_t> index;
    index.reserve(grams);
    for (std::size_t i = 0; i < grams; ++i) {
      if (i > 0) hash = (hash - f_[i - 1] * power) * BASE + f_[i + m_ - 1];
      auto [it, inserted] = index.try_emplace(hash, positions_.size());
      if (inserted) positions_.emplace_back();
      ids_[i] = it->second;
      positions_[it->second].push_back(i);
    }
  }

  // Next candidate start >= `from` (in code points) and whether the work
  // budget ran out; `on_candidate` returns true to accept a candidate.
  std::optional<std::size_t> next(std::size_t from, const std::function<bool(std::size_t)>& accept,
                                  bool& exhausted) {
    exhausted = false;
    const std::size_t n = f_.size();
    if (ids_.empty()) return std::nullopt;
    for (std::size_t i = from; i + m_ * copies_ <= n; ++i) {
      const auto& list = positions_[ids_[i]];
      auto it = std::upper_bound(list.begin(), list.end(), i);
      for (; it != list.end(); ++it) {
        const std::size_t unit = *it - i;
        if (unit < m_) continue;
        if (i + unit * copies_ > n) break;
        if (++work_ > LOOP_SEARCH_BUDGET) {
          exhausted = true;
          return std::nullopt;
        }
        if (!std::binary_search(list.begin(), list.end(), i + 2 * unit)) continue;
        if (copies_ > 3 && !std::binary_search(list.begin(), list.end(), i + 3 * unit)) continue;
        const std::size_t span = unit * (copies_ - 1);
        std::size_t k = 0;
        while (k < span && f_[i + k] == f_[i + unit + k]) ++k;
        work_ += k;
        if (k == span && accept(i)) return i;
        if (k == span) break;  // the pattern rejected this start; try the next one
      }
    }
    return std::nullopt;
  }

 private:
  std::u32string f_;
  std::size_t m_;
  std::size_t copies_;
  std::vector<std::size_t> ids_;
  std::vector<std::vector<std::size_t>> positions_;
  std::size_t work_ = 0;
};

// Replaces every match of a "(unit)\1{k,}" loop pattern by its unit. Returns
// the first match's unit, when there was one.
std::optional<std::string> collapse_repeats(const Pcre2Pattern& pattern, std::size_t min_unit,
                                            std::size_t copies, std::string& text,
                                            bool& budget_logged) {
  std::vector<std::size_t> offsets;
  RepeatFinder finder(text::fold(text::decode(text, &offsets)), min_unit, copies);
  std::optional<std::string> first_unit;
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  const std::string_view view(text);
  while (true) {
    std::optional<RegexMatch> found;
    bool exhausted = false;
    auto start = finder.next(
        from,
        [&](std::size_t i) {
          found = pattern.search(view, offsets[i], true);
          return found.has_value();
        },
        exhausted);
    if (exhausted && !budget_logged) {
      budget_logged = true;
      get_logger(LOGGER_NAME)->warn("Loop search stopped at its work limit; treated as no match");
    }
    if (!start || !found) break;
    const std::string_view unit = found->group(view, 1);
    if (!first_unit) first_unit = std::string(unit);
    out.append(view.substr(copied, found->begin() - copied));
    out.append(unit);
    copied = found->end();
    from = static_cast<std::size_t>(
        std::lower_bound(offsets.begin(), offsets.end(), found->end()) - offsets.begin());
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
    entry.first_word = std::string(text::first_word(text::fold_utf8(phrase)));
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
  return exact_.count(text::to_lower(strip_for_exact(text))) > 0;
}

std::string HallucinationFilter::_remove_loops(std::string text,
                                               std::vector<std::string>& removed) const {
  static std::atomic<bool> budget_logged_once{false};
  bool budget_logged = budget_logged_once.load();
  auto record = [&](std::string_view unit) {
    removed.push_back("loop: " + text::truncate_codepoints(unit, LOG_PREVIEW) + "...");
  };
  if (auto unit = collapse_repeats(*long_loop_, 10, 3, text, budget_logged)) record(*unit);
  std::optional<std::string> word_unit;
  text = word_loop_->replace_all(text, [&](const RegexMatch& m) {
    std::string unit(m.group(text, 1));
    if (!word_unit) word_unit = unit;
    return unit;
  });
  if (word_unit) record(*word_unit);
  if (auto unit = collapse_repeats(*short_loop_, 5, 4, text, budget_logged)) record(*unit);
  if (budget_logged) budget_logged_once.store(true);
  return text;
}

FilterResult HallucinationFilter::filter(std::string_view input) const {
  FilterResult result;
  const std::string original = text::valid_utf8(input);
  if (text::trim(original).empty()) return result;

  std::string text = original;
  const std::string stripped = strip_for_exact(text);
  if (exact_.count(text::to_lower(stripped)) > 0) {
    result.removed_phrases.push_back(stripped);
    text.clear();
  }

  if (!text.empty()) {
    const text::WordSet words(text::fold_utf8(text));
    for (const SearchPhrase& phrase : search_) {
      if (!phrase.first_word.empty() && !words.contains(phrase.first_word)) continue;
      auto first = phrase.pattern->search(text);
      if (!first) continue;
      result.removed_phrases.emplace_back(first->group(text));
      // Deleting a word-bounded phrase never joins two words, so the word
      // set stays a valid (if generous) test.
      text = phrase.pattern->replace_all(text, std::string_view());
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
  const std::string text = text::valid_utf8(input);
  if (_is_exact_phrase(text)) return true;
  const std::size_t trimmed_length = text::codepoint_length(text::trim(text));
  const text::WordSet words(text::fold_utf8(text));
  for (const SearchPhrase& phrase : search_) {
    if (!phrase.first_word.empty() && !words.contains(phrase.first_word)) continue;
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
