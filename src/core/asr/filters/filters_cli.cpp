// Reads text on standard input and prints it after the dictation text filters,
// in the order a finished dictation applies them: hallucination filter, term
// replacement, normalisation. One flag runs one filter alone.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "common/text.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"

namespace {

// Goes to standard output when asked for with --help, and to standard error when the arguments are
// rejected.
constexpr const char* USAGE =
    "usage: delvanook_text_filters [--hallucinations | --terms | --normalize] [--verbose]\n"
    "Reads text on standard input and prints the filtered text.\n"
    "  (no flag)         all three filters, in the order of a finished dictation\n"
    "  --hallucinations  the hallucination filter alone\n"
    "  --terms           term replacement and spoken punctuation alone\n"
    "  --normalize       the Russian normaliser alone\n"
    "  --verbose         report removed hallucinations on standard error\n";

}  // namespace

// Exit status: 0 on success or help, 1 when an exception is caught, 2 for bad arguments.
int main(int argc, char** argv) {
  enum class Mode { ALL, HALLUCINATIONS, TERMS, NORMALIZE } mode = Mode::ALL;
  bool verbose = false;
  // Counts mode flags instead of comparing them, so a repeated flag is refused too: "--terms
  // --terms" gives 2.
  int modes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hallucinations") {
      mode = Mode::HALLUCINATIONS;
      ++modes;
    } else if (arg == "--terms") {
      mode = Mode::TERMS;
      ++modes;
    } else if (arg == "--normalize") {
      mode = Mode::NORMALIZE;
      ++modes;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (modes > 1) {
    std::fputs(USAGE, stderr);
    return 2;
  }

  try {
    // Every mode works on the same repaired text: a broken byte sequence becomes U+FFFD.
    std::string input;
    char buffer[1 << 16];
    // A read may end in the middle of a multi-byte character, so UTF-8 is checked only once the
    // whole input is joined.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0;) {
      input.append(buffer, got);
    }
    std::string text = delvanook::text::is_valid_utf8(input) ? std::move(input)
                                                             : delvanook::text::valid_utf8(input);
    if (mode == Mode::ALL || mode == Mode::HALLUCINATIONS) {
      delvanook::HallucinationFilter filter;
      delvanook::FilterResult result = filter.filter(text);
      if (verbose) {
        for (const auto& removed : result.removed_phrases) std::cerr << "removed: " << removed << "\n";
      }
      // The filter collapses white space even when it removes nothing; taking its text only on a
      // removal keeps the original spacing, so "a  b" stays as typed.
      if (result.had_hallucinations) text = result.text;
      // Judges what the first pass left: "music music music" collapses to "music", a whole-text
      // phrase, and is dropped. The duration is ignored and the probabilities keep their 0.0
      // defaults, so only the phrase tests can fire.
      if (filter.is_likely_hallucination(text, 0.0)) {
        if (verbose) std::cerr << "likely hallucination: text dropped\n";
        text.clear();
      }
    }
    if (mode == Mode::ALL || mode == Mode::TERMS) text = delvanook::replace_terms(text);
    if (mode == Mode::ALL || mode == Mode::NORMALIZE) text = delvanook::normalize_text(text);
    // Printed after the last filter, so an exception in one leaves no partial text; a dropped text
    // still yields an empty line.
    std::cout << text << "\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
