#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Hunspell;

namespace delvanook {

// Russian morphology for the term replacer: the normal (dictionary) forms of a
// lower-case word, most probable first. Words the Hunspell dictionary knows get
// its stems; other Cyrillic words (mostly borrowed terms such as "докере",
// "гитхабе") go to a small suffix-stripping guesser.
// Thread-safe: one analyser may be used from several threads at once.
class RussianMorphology {
 public:
  // Debian's hunspell-ru dictionary.
  static constexpr const char* DEFAULT_AFFIX_PATH = "/usr/share/hunspell/ru_RU.aff";
  static constexpr const char* DEFAULT_DICTIONARY_PATH = "/usr/share/hunspell/ru_RU.dic";
  // Remembered analyses before the memo is started afresh.
  static constexpr std::size_t MEMO_CAPACITY = 50'000;

  // The analyser, or empty with `error` set when the dictionary cannot be loaded.
  static std::unique_ptr<RussianMorphology> open(const std::filesystem::path& affix_path,
                                                 const std::filesystem::path& dictionary_path,
                                                 std::string* error = nullptr);
  ~RussianMorphology();
  RussianMorphology(const RussianMorphology&) = delete;
  RussianMorphology& operator=(const RussianMorphology&) = delete;

  // Normal forms of a lower-case word, most probable first; empty when nothing
  // is known or guessed.
  std::vector<std::string> normal_forms(std::string_view word) const;

  // The guesser alone: the word with a Russian case ending removed (and "й"
  // restored after a vowel), or empty when no ending fits.
  static std::vector<std::string> guess_normal_forms(std::string_view word);

 private:
  explicit RussianMorphology(std::unique_ptr<Hunspell> hunspell);
  std::vector<std::string> _analyse(const std::string& word) const;

  std::unique_ptr<Hunspell> hunspell_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<std::string>> memo_;
};

}  // namespace delvanook
