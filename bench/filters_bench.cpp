// The dictation text filters over a 2,000-word dictation: the first call
// (dictionary loading and pattern compilation included) and warm calls.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"

namespace {

std::string make_dictation(std::size_t words) {
  const std::vector<std::string> sentences = {
      "вчера я залил коммит на гитхаб и сделал пул реквест",
      "надо поднять постгрес в докере и настроить редис запятая потом кафку",
      "фронтенд на реакте а бэкенд на питоне точка",
      "посмотри логи в эластике вопросительный знак",
      "мы обсудили двадцать пять задач и закрыли десять из них",
      "ну э-э-э давай начнём с осциллографа новая строка",
      "клиент хочет чтобы всё работало на андроиде и айфоне",
      "отправь джейсон на эндпоинт через апи и проверь токен",
      "релиз запланирован на пятницу если тесты пройдут",
      "the build took seventeen minutes and the cache was cold",
      "в телеграме написали что деплой упал ночью",
      "нужно переписать модуль на тайпскрипт до конца спринта",
  };
  std::string text;
  std::size_t count = 0;
  for (std::size_t i = 0; count < words; ++i) {
    const std::string& s = sentences[(i * 7) % sentences.size()];
    text += "пункт " + std::to_string(i) + " " + s + " ";
    count += 2;
    for (char c : s) count += c == ' ' ? 1 : 0;
    ++count;
  }
  return text;
}

const std::string& dictation() {
  static const std::string text = make_dictation(2000);
  return text;
}

std::string run_all(const delvanook::HallucinationFilter& filter,
                    const delvanook::TermReplacer& replacer, const std::string& input) {
  delvanook::FilterResult result = filter.filter(input);
  std::string text = result.had_hallucinations ? result.text : input;
  text = replacer.replace(text);
  return delvanook::normalize_text(text);
}

void BM_AllFiltersCold(benchmark::State& state) {
  for (auto _ : state) {
    delvanook::HallucinationFilter filter;
    delvanook::TermReplacer replacer;
    benchmark::DoNotOptimize(run_all(filter, replacer, dictation()));
  }
}
BENCHMARK(BM_AllFiltersCold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AllFiltersWarm(benchmark::State& state) {
  static const delvanook::HallucinationFilter filter;
  static const delvanook::TermReplacer replacer;
  run_all(filter, replacer, dictation());
  for (auto _ : state) benchmark::DoNotOptimize(run_all(filter, replacer, dictation()));
}
BENCHMARK(BM_AllFiltersWarm)->Unit(benchmark::kMillisecond);

void BM_HallucinationFilterWarm(benchmark::State& state) {
  static const delvanook::HallucinationFilter filter;
  for (auto _ : state) benchmark::DoNotOptimize(filter.filter(dictation()));
}
BENCHMARK(BM_HallucinationFilterWarm)->Unit(benchmark::kMillisecond);

void BM_TermReplacementWarm(benchmark::State& state) {
  static const delvanook::TermReplacer replacer;
  replacer.replace(dictation());
  for (auto _ : state) benchmark::DoNotOptimize(replacer.replace(dictation()));
}
BENCHMARK(BM_TermReplacementWarm)->Unit(benchmark::kMillisecond);

void BM_NormalizerWarm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(delvanook::normalize_text(dictation()));
}
BENCHMARK(BM_NormalizerWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
