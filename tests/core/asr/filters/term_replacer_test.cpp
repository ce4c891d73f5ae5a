/*
 * Checks the replacement of spoken Russian terms and punctuation words at several levels: the
 * built-in tables, whole sentences through replace_terms, the fuzzy lookup with its cache, and the
 * morphological analyser. The fuzzy cache is shared by the free functions across tests and
 * threads, so its size is compared with an earlier reading and not with a fixed number. The last
 * test builds its own TermReplacer without dictionary files to see what still works.
 */
#include "core/asr/filters/term_replacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include "common/logging.h"
#include "core/asr/filters/russian_morphology.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

TEST(TermTablesTest, HaveTheirSizes) {
  EXPECT_EQ(DEFAULT_TERMS.size(), 194u);
  EXPECT_EQ(EXTRA_FORMS.size(), 5u);
  EXPECT_EQ(DEFAULT_MULTI_TERMS.size(), 24u);
  EXPECT_EQ(DEFAULT_PUNCT_PHRASES.size(), 37u);
  std::size_t phrases = 0;
  for (const auto& group : DEFAULT_PUNCT_PHRASES) {
    // Empty entries are not counted, so 136 is the number of real phrases, not of slots.
    for (std::string_view phrase : group.phrases) phrases += phrase.empty() ? 0 : 1;
  }
  EXPECT_EQ(phrases, 136u);
  std::set<std::string_view> keys;
  for (const auto& e : DEFAULT_TERMS) keys.insert(e.key);
  for (const auto& e : EXTRA_FORMS) keys.insert(e.key);
  // 194 + 5 = 199, so no key occurs twice, either within one table or across the two.
  EXPECT_EQ(keys.size(), 199u);
}

struct Case {
  const char* input;
  const char* expected;
};

class ReplaceTerms : public ::testing::TestWithParam<Case> {};

TEST_P(ReplaceTerms, Rewrites) {
  EXPECT_EQ(replace_terms(GetParam().input), GetParam().expected) << GetParam().input;
}

// Some rules the examples pin down: a mark joins the word before it, and the next word gets a
// capital after a full stop or line break but not after a semicolon. A comma already written next
// to a spoken one leaves a single comma. The first quote word opens and the second closes, and a
// word right after an opening quote or bracket keeps its small letter.
INSTANTIATE_TEST_SUITE_P(
    Examples, ReplaceTerms,
    ::testing::Values(
        Case{"", ""},
        Case{"я пишу на питоне", "Я пишу на Python"},
        Case{"гитхабе,", "GitHub,"},
        Case{"ютубом", "YouTube"},
        Case{"видео на ютубе.", "Видео на YouTube."},
        Case{"докир", "Docker"},
        // One edit in four letters scores exactly 0.75, which is not enough.
        Case{"пуфф", "Пуфф"},
        Case{"гит хаб", "GitHub"},
        Case{"Гит Хаб", "GitHub"},
        Case{"точка с запятой", ";"},
        Case{"а точка с запятой б", "А; б"},
        Case{"первая строка новая строка вторая", "Первая строка\nВторая"},
        Case{"глава один новый абзац два", "Глава один\n\nДва"},
        Case{"скала", "Scala"},
        Case{"контейнер", "container"},
        Case{"больше", ">"},
        Case{"Привет, запятая, как дела", "Привет, как дела"},
        Case{"Привет точка как дела", "Привет. Как дела"},
        Case{"что это вопросительный знак", "Что это?"},
        Case{"hello comma world full stop", "Hello, world."},
        Case{"открыть скобку текст закрыть скобку", "(текст)"},
        Case{"кавычка привет кавычка", "\"привет\""},
        Case{"привет   мир\tи  всё", "Привет мир и всё"},
        Case{"привет.  пока! ещё? да", "Привет. Пока! Ещё? Да"},
        Case{"123 test", "123 test"},
        // Leading punctuation is not cut off, and a near match never eats it.
        Case{"(питон", "(питон"},
        Case{"и питон3 и питон", "И питон3 и Python"},
        Case{"деплоим на кубер", "Деплоим на Kubernetes"}));

// Sentences as a Russian recogniser writes them, checked whole.
INSTANTIATE_TEST_SUITE_P(
    Dictation, ReplaceTerms,
    ::testing::Values(
        Case{"вчера я залил коммит на гитхаб и сделал пул реквест",
             "Вчера я залил commit на GitHub и сделал pull request"},
        Case{"надо поднять постгрес в докере и настроить редис",
             "Надо поднять PostgreSQL в Docker и настроить Redis"},
        Case{"фронтенд на реакте а бэкенд на питоне запятая всё в кубернетисе",
             "frontend на React а backend на Python, всё в Kubernetes"},
        Case{"открой вижуал студио код и запусти тесты точка",
             "Открой Visual Studio код и запусти тесты."},
        Case{"посмотри логи в эластике и кафке",
             "Посмотри логи в Elasticsearch и Kafka"},
        Case{"я пишу на тайпскрипт и иногда на джава скрипт",
             "Я пишу на TypeScript и иногда на JavaScript"},
        Case{"отправь джейсон на эндпоинт через апи новая строка спасибо",
             "Отправь JSON на endpoint через API\nСпасибо"},
        Case{"установи убунту на ноутбук и поставь линукс ядро",
             "Установи Ubuntu на ноутбук и поставь Linux ядро"},
        Case{"чат гпт написал скрипт на пайтоне двоеточие работает",
             "ChatGPT написал скрипт на Python: работает"},
        Case{"мёрдж реквест висит в гитлабе вопросительный знак",
             "merge request висит в GitLab?"},
        Case{"запусти вебпак и проверь токен",
             "Запусти Webpack и проверь token"},
        Case{"в телеграме и ватсапе пишут про андроид",
             "В Telegram и WhatsApp пишут про Android"}));

// The score must be above 0.75. "докир" is one edit in five letters from "докер", 0.8, and passes,
// while one edit in four gives exactly 0.75 and fails.
TEST(FuzzyLookupTest, BoundaryAndTies) {
  EXPECT_EQ(fuzzy_lookup("докир"), "Docker");
  EXPECT_EQ(fuzzy_lookup("гитхап"), "GitHub");
  EXPECT_FALSE(fuzzy_lookup("пуфф").has_value());
  EXPECT_FALSE(fuzzy_lookup("кот").has_value());  // shorter than four
  EXPECT_FALSE(fuzzy_lookup("совершенно").has_value());
  // The cache keeps misses as well.
  const std::size_t before = fuzzy_cache_size();
  // The word must not have been looked up earlier in the process, or the first lookup would add no
  // entry. The second lookup has to be answered from the stored miss, so the size stays the same.
  EXPECT_FALSE(fuzzy_lookup("незнакомоеслово").has_value());
  EXPECT_EQ(fuzzy_cache_size(), before + 1);
  EXPECT_FALSE(fuzzy_lookup("незнакомоеслово").has_value());
  EXPECT_EQ(fuzzy_cache_size(), before + 1);
}

TEST(FuzzyLookupTest, LevenshteinCountsCodePoints) {
  // In UTF-8 a Cyrillic letter takes two bytes, so the distance is taken on UTF-32 strings, where
  // one changed letter is one edit.
  EXPECT_EQ(levenshtein(U"докер", U"докир"), 1u);
  EXPECT_EQ(levenshtein(U"", U"абв"), 3u);
  EXPECT_EQ(levenshtein(U"kitten", U"sitting"), 3u);
}

TEST(FuzzyLookupTest, CacheIsSafeFromSeveralThreads) {
  // Fresh words, looked up by several threads at once while others fill the
  // cache: every thread must get the same answers, which are the cached ones.
  const char* stems[] = {"доккер", "питтонн", "гитхапп", "кубернетес", "реакдд", "словцо", "тайпскрипд"};
  std::vector<std::string> words;
  // Seven stems with zero to nine trailing ъ give 70 different words: i = 0 is the bare first
  // stem, i = 69 the last stem with nine ъ.
  for (int i = 0; i < 70; ++i) {
    std::string word = stems[i % 7];
    for (int k = 0; k < i / 7; ++k) word += "ъ";
    words.push_back(word);
  }
  constexpr int THREADS = 8;
  // Each thread writes only to its own row, so the results need no lock; only the code under test
  // is shared.
  std::vector<std::vector<std::optional<std::string>>> seen(
      THREADS, std::vector<std::optional<std::string>>(words.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < words.size(); ++i) {
          // The shift makes threads meet the words in different orders: in round 0 thread 0 starts
          // at word 0 and thread 1 at word 13. As i covers all 70 values, every cell of the row is
          // still filled in each round.
          const std::size_t k = (i + t * 13 + round * 5) % words.size();
          seen[t][k] = fuzzy_lookup(words[k]);
          // The result is ignored; the call runs the whole replacement at the same time as the
          // bare lookups, on the neighbouring word.
          replace_terms("на " + words[(k + 1) % words.size()] + " и докере");
        }
      }
    });
  }
  // All threads must have finished before seen is read.
  for (auto& thread : threads) thread.join();
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Looked up again on one thread, this answer is the reference for what every thread got.
    const auto cached = fuzzy_lookup(words[k]);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(seen[t][k], cached) << words[k];
  }
  EXPECT_EQ(fuzzy_lookup("доккер"), "Docker");
  EXPECT_EQ(fuzzy_lookup("тайпскрипд"), "TypeScript");
  // Every added ъ is one more edit, so a stem that matched on its own drops below the threshold.
  EXPECT_FALSE(fuzzy_lookup("доккеръъъъъъъъъ").has_value());
}

TEST(RussianMorphologyTest, DictionaryAndGuesser) {
  auto morphology = RussianMorphology::open(RussianMorphology::DEFAULT_AFFIX_PATH,
                                            RussianMorphology::DEFAULT_DICTIONARY_PATH);
  ASSERT_TRUE(morphology);
  struct {
    const char* word;
    const char* normal;
  } cases[] = {{"питона", "питон"}, {"контейнере", "контейнер"}, {"гитхабе", "гитхаб"},
               {"ютубом", "ютуб"},  {"деплоя", "деплой"},       {"андроидами", "андроид"}};
  for (const auto& c : cases) {
    auto forms = morphology->normal_forms(c.word);
    ASSERT_FALSE(forms.empty()) << c.word;
    // Only the first form is compared, so the order of the returned forms matters; further forms
    // may follow it.
    EXPECT_EQ(forms.front(), c.normal) << c.word;
  }
  // A word in Latin letters yields no forms at all.
  EXPECT_TRUE(morphology->normal_forms("python").empty());
  EXPECT_TRUE(RussianMorphology::guess_normal_forms("гит").empty());  // stem too short
}

TEST(TermReplacerTest, WithoutDictionaryWarnsAndKeepsExactAndFuzzy) {
  test::TempDir dir;
  LoggingOptions logging;
  logging.log_dir = dir.path();
  logging.console = false;
  const auto log_file = setup_logging(logging);
  TermReplacerOptions options;
  // Both paths point into the test's own temporary directory, where nothing creates these files,
  // so loading the dictionary has to fail.
  options.affix_path = dir / "missing.aff";
  options.dictionary_path = dir / "missing.dic";
  TermReplacer replacer(options);
  // "питон" is an exact key and "докир" a fuzzy match, so neither needs the analyser.
  EXPECT_EQ(replacer.replace("на питон и докир"), "На Python и Docker");
  // Only the analyser reduces this word to a key.
  EXPECT_EQ(replacer.replace("контейнерами"), "Контейнерами");
  EXPECT_FALSE(replacer.morphology_available());
  // Logging is shut down before the file is read, so that the warning has been written out.
  shutdown_logging();
  const std::string log = test::read_text(log_file);
  EXPECT_NE(log.find("term_replacer - WARNING - "), std::string::npos) << log;
  EXPECT_NE(log.find("exact matches only"), std::string::npos) << log;
  // With the regular dictionary the same word is replaced, which shows that the missing files
  // caused the difference above.
  EXPECT_EQ(replace_terms("контейнерами"), "container");
}

}  // namespace
}  // namespace delvanook
