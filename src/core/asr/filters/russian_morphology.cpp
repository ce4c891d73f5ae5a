/*
 * Reduces a Russian word to its dictionary forms. open checks both files and the loaded dictionary
 * before it hands out an object, so an instance starts with a dictionary that has passed these
 * tests. normal_forms answers from a memo or calls _analyse, which tries Hunspell's stems, then
 * its spell check, then the suffix rules of guess_normal_forms. One mutex covers both the memo and
 * the Hunspell calls.
 */
#include "core/asr/filters/russian_morphology.h"

#include <hunspell/hunspell.hxx>

#include <array>
#include <fstream>

#include "core/asr/filters/unicode_text.h"

namespace delvanook {

namespace {

bool is_cyrillic_word(std::u32string_view cps) {
  if (cps.empty()) return false;
  for (char32_t cp : cps) {
    // ё (U+0451) lies outside the range а to я (U+0430 to U+044F), so it needs its own test.
    // Capitals, hyphens and digits make the word fail.
    if (!((cp >= U'а' && cp <= U'я') || cp == U'ё')) return false;
  }
  return true;
}

bool is_vowel(char32_t cp) {
  return std::u32string_view(U"аеёиоуыэюя").find(cp) != std::u32string_view::npos;
}

// Case endings of nouns and adjectives, longest first.
constexpr std::array<std::u32string_view, 26> ENDINGS = {
    U"ами", U"ями", U"ого", U"его", U"ому", U"ему", U"ах", U"ях", U"ом", U"ем", U"ём", U"ой", U"ей",
    U"ою", U"ею", U"ов", U"ев", U"ам", U"ям", U"ы", U"и", U"а", U"я", U"у", U"ю", U"е",
};
// Endings after which a stem ending in a vowel had lost its "й" (деплой -> деплоя).
constexpr std::u32string_view SOFT_ENDINGS[] = {U"ями", U"ях", U"ям", U"ем", U"ём", U"ев",
                                                U"ю",   U"я",  U"е",  U"и",  U"ей"};
// Counted in code points, not bytes: "дома" may lose its а, but "уха" may not.
constexpr std::size_t MIN_STEM = 3;

}  // namespace

RussianMorphology::RussianMorphology(std::unique_ptr<Hunspell> hunspell)
    : hunspell_(std::move(hunspell)) {}

RussianMorphology::~RussianMorphology() = default;

std::unique_ptr<RussianMorphology> RussianMorphology::open(
    const std::filesystem::path& affix_path, const std::filesystem::path& dictionary_path,
    std::string* error) {
  auto fail = [&](const std::string& message) -> std::unique_ptr<RussianMorphology> {
    if (error) *error = message;
    return nullptr;
  };
  for (const auto& path : {affix_path, dictionary_path}) {
    std::ifstream probe(path);
    if (!probe) return fail("cannot read " + path.string());
  }
  try {
    auto hunspell = std::make_unique<Hunspell>(affix_path.string().c_str(),
                                               dictionary_path.string().c_str());
    if (std::string(hunspell->get_dict_encoding()) != "UTF-8") {
      return fail("dictionary " + dictionary_path.string() + " is not UTF-8");
    }
    // A readable file may still hold no usable dictionary, so one common inflected word is tried.
    if (hunspell->stem(std::string("слова")).empty()) {
      return fail("dictionary " + dictionary_path.string() + " knows no Russian words");
    }
    return std::unique_ptr<RussianMorphology>(new RussianMorphology(std::move(hunspell)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::vector<std::string> RussianMorphology::guess_normal_forms(std::string_view word) {
  const std::u32string cps = text::decode(word);
  if (!is_cyrillic_word(cps)) return {};
  const std::u32string_view view(cps);
  // The first fitting ending decides, so longer ones must come first: "гитхабами" loses ами, not
  // just и.
  for (std::u32string_view ending : ENDINGS) {
    if (view.size() < ending.size() + MIN_STEM) continue;
    if (view.substr(view.size() - ending.size()) != ending) continue;
    std::u32string stem(view.substr(0, view.size() - ending.size()));
    std::vector<std::string> forms;
    bool soft = false;
    for (std::u32string_view s : SOFT_ENDINGS) soft = soft || s == ending;
    // TermReplacer::lookup uses only the first form, so the restored й goes ahead of the bare
    // stem: "деплоя" gives "деплой", then "депло".
    if (soft && is_vowel(stem.back())) forms.push_back(text::encode(stem + U"й"));
    forms.push_back(text::encode(stem));
    return forms;
  }
  return {};
}

std::vector<std::string> RussianMorphology::_analyse(const std::string& word) const {
  std::vector<std::string> stems = hunspell_->stem(word);
  if (!stems.empty()) return stems;
  if (hunspell_->spell(word)) return {word};
  return guess_normal_forms(word);
}

std::vector<std::string> RussianMorphology::normal_forms(std::string_view word) const {
  if (word.empty()) return {};
  std::string key(word);
  std::lock_guard lock(mutex_);
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  std::vector<std::string> forms = _analyse(key);
  // Emptying the memo before the insertion keeps it within MEMO_CAPACITY. Callers receive copies,
  // so nothing they hold points into it.
  if (memo_.size() >= MEMO_CAPACITY) memo_.clear();
  memo_.emplace(std::move(key), forms);
  return forms;
}

}  // namespace delvanook
