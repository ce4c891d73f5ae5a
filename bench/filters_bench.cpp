// The dictation text filters over a 2,000-word dictation: the first call
// (dictionary loading and pattern compilation included) and warm calls; and
// throughput over about 1 MB of ordinary prose and over 1 MB of random bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"

namespace {

// Generates repeatable input texts and times the hallucination filter, term replacer and
// normalizer on them, both chained through run_all and separately. The inputs are function-local
// statics, built on first use and then shared by the benchmarks. Benchmarks run in registration
// order by default, so the cold one comes first, before another has used the filters. The later
// ones keep their filter objects in statics, and the large-input group also reports bytes per
// second.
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
  // Steps of 7 through 12 sentences visit 0, 7, 2, 9 and so on, reaching each one before any
  // repeats, because 7 and 12 share no factor. The loop ends on a whole sentence, so the text may
  // run past the requested word count.
  for (std::size_t i = 0; count < words; ++i) {
    const std::string& s = sentences[(i * 7) % sentences.size()];
    text += "пункт " + std::to_string(i) + " " + s + " ";
    // Two words for the numbered prefix, then the spaces in the sentence plus one. The first
    // sentence has 9 spaces, so it adds 2 + 9 + 1 = 12. Counting bytes works because a space never
    // occurs inside a multi-byte UTF-8 character.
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
  // The filter's text is taken only when it reports a hit; otherwise the untouched input goes on
  // to the replacer, whose output feeds the normalizer.
  std::string text = result.had_hallucinations ? result.text : input;
  text = replacer.replace(text);
  return delvanook::normalize_text(text);
}

void BM_AllFiltersCold(benchmark::State& state) {
  for (auto _ : state) {
    // Constructed inside the loop so that their setup cost is part of the measurement.
    delvanook::HallucinationFilter filter;
    delvanook::TermReplacer replacer;
    benchmark::DoNotOptimize(run_all(filter, replacer, dictation()));
  }
}
// One iteration only: averaging in later ones could hide the first-call cost behind anything
// already loaded.
BENCHMARK(BM_AllFiltersCold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AllFiltersWarm(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count;
  // statics keep the same warmed objects across those calls.
  static const delvanook::HallucinationFilter filter;
  static const delvanook::TermReplacer replacer;
  // Untimed first pass, so that lazy setup does not fall into the measured iterations.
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

// Takes the raw dictation, not the output of the two earlier filters, so its time is not simply
// the last share of the chained run.
void BM_NormalizerWarm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(delvanook::normalize_text(dictation()));
}
BENCHMARK(BM_NormalizerWarm)->Unit(benchmark::kMillisecond);

// About `bytes` of ordinary prose: sentences of Russian dictation words (with
// some terms, numbers and spoken punctuation) and of English licence text,
// drawn by a fixed-seed generator so that no sentence loops.
std::string make_prose(std::size_t bytes) {
  const std::vector<std::string> russian = {
      "вчера", "я", "залил", "коммит", "на", "гитхаб", "и", "сделал", "пул", "реквест", "надо",
      "поднять", "постгрес", "в", "докере", "настроить", "редис", "потом", "кафку", "фронтенд",
      "реакте", "а", "бэкенд", "питоне", "посмотри", "логи", "эластике", "мы", "обсудили",
      "двадцать", "пять", "задач", "закрыли", "десять", "из", "них", "клиент", "хочет", "чтобы",
      "всё", "работало", "андроиде", "айфоне", "отправь", "джейсон", "эндпоинт", "через", "апи",
      "проверь", "токен", "релиз", "запланирован", "пятницу", "если", "тесты", "пройдут",
      "телеграме", "написали", "что", "деплой", "упал", "ночью", "нужно", "переписать", "модуль",
      "тайпскрипт", "до", "конца", "спринта", "когда-то", "давно", "этом", "городе", "жил",
      "старый", "мастер", "который", "чинил", "часы", "он", "работал", "с", "утра", "вечера",
      "никогда", "не", "жаловался", "судьбу", "запятая", "точка", "три", "сто", "тысяч"};
  const std::vector<std::string> english = {
      "the", "source", "code", "for", "a", "work", "means", "preferred", "form", "of", "making",
      "modifications", "to", "it", "object", "any", "non-source", "you", "must", "show", "them",
      "these", "terms", "so", "they", "know", "their", "rights", "developers", "that", "use",
      "license", "protect", "your", "with", "two", "steps", "assert", "copyright", "on",
      "software", "and", "offer", "this", "giving", "legal", "permission", "copy", "distribute",
      "modify", "program", "whether", "gratis", "or", "fee", "recipients", "same", "freedoms",
      "received", "interface", "presents", "list", "user", "commands", "options", "such", "as",
      "menu", "prominent", "item", "in", "meets", "criterion", "warranty", "except", "extent"};
  // The standard fixes this generator's sequence, and plain modulo is used instead of the library
  // distributions, whose results differ between implementations. Changing the seed or the order of
  // draws changes the text and makes timings incomparable with earlier ones.
  std::mt19937 random(20240531);
  std::string text;
  text.reserve(bytes + 256);
  std::size_t sentence = 0;
  // Size is in bytes, and a Cyrillic letter takes two. The last sentence is finished, so the
  // result can be somewhat longer than asked; the extra reserve usually absorbs that.
  while (text.size() < bytes) {
    // The language is drawn once per sentence, about one in three being English, so words of the
    // two lists do not mix within a sentence.
    const auto& words = (random() % 3 == 0) ? english : russian;
    // Gives 5 to 16 words.
    const std::size_t length = 5 + random() % 12;
    for (std::size_t k = 0; k < length; ++k) {
      if (k > 0) text += (random() % 9 == 0) ? ", " : " ";
      text += words[random() % words.size()];
    }
    text += (random() % 7 == 0) ? "?" : ".";
    // The counter rises before the test, so sentences 6, 12, 18 and so on end a line.
    text += (++sentence % 6 == 0) ? "\n" : " ";
  }
  return text;
}

const std::string& prose() {
  static const std::string text = make_prose(1'000'000);
  return text;
}

const std::string& random_bytes() {
  static const std::string text = [] {
    std::mt19937 random(7);
    std::string bytes(1'000'000, '\0');
    // Keeps the low 8 bits, so NUL bytes and invalid UTF-8 occur; the string carries its own
    // length, and a NUL does not cut it short.
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
  }();
  return text;
}

// Throughput of all filters, in the order of a finished dictation.
void all_filters_throughput(benchmark::State& state, const std::string& input) {
  // Both callers share these objects, so the random-byte run may reuse filters that the prose run
  // has already warmed.
  static const delvanook::HallucinationFilter filter;
  static const delvanook::TermReplacer replacer;
  run_all(filter, replacer, input);
  for (auto _ : state) benchmark::DoNotOptimize(run_all(filter, replacer, input));
  // Must follow the loop, when the iteration count is final: 5 passes over 1,000,000 bytes report
  // 5,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void BM_AllFiltersProse1MB(benchmark::State& state) { all_filters_throughput(state, prose()); }
// Counts CPU time of the whole process, so work done on helper threads would also lower the
// reported throughput; by default only the benchmark's own thread is counted.
BENCHMARK(BM_AllFiltersProse1MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_AllFiltersRandomBytes1MB(benchmark::State& state) {
  all_filters_throughput(state, random_bytes());
}
BENCHMARK(BM_AllFiltersRandomBytes1MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_HallucinationFilterProse1MB(benchmark::State& state) {
  static const delvanook::HallucinationFilter filter;
  for (auto _ : state) benchmark::DoNotOptimize(filter.filter(prose()));
  // Uses the real size of the prose, which can slightly exceed the requested 1,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(prose().size()));
}
BENCHMARK(BM_HallucinationFilterProse1MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_TermReplacementProse1MB(benchmark::State& state) {
  static const delvanook::TermReplacer replacer;
  // Warms the replacer on the same text before timing starts.
  replacer.replace(prose());
  for (auto _ : state) benchmark::DoNotOptimize(replacer.replace(prose()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(prose().size()));
}
BENCHMARK(BM_TermReplacementProse1MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_NormalizerProse1MB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(delvanook::normalize_text(prose()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(prose().size()));
}
BENCHMARK(BM_NormalizerProse1MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
