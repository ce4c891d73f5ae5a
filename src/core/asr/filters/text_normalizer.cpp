/*
 * Cleans recognised Russian text in a chain of passes over one string. normalize_text repairs the
 * UTF-8, applies the two tables of regex fixes, then the number pass, and ends with a hand-written
 * white-space pass that builds the result. The repair and the white-space pass have no flag and
 * run for any non-empty text. Compiled patterns live in function-local statics, built on first use
 * and only read afterwards, so concurrent calls share them without a lock.
 */
#include "core/asr/filters/text_normalizer.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/logging.h"
#include "common/text.h"
#include "core/asr/filters/pcre2_pattern.h"
#include "core/asr/filters/unicode_text.h"

namespace delvanook {

// Words are replaced one by one with no arithmetic, so "сто двадцать" becomes "100 20". The size
// 91 is repeated in the header and has to change with the list: too many entries fail to compile,
// while too few leave blank ones that NumberPass would turn into an empty alternative in its
// pattern.
const std::array<NumberWord, 91> NUMBER_MAP = {{
    {"ноль", "0"}, {"нуль", "0"},
    {"один", "1"}, {"одна", "1"}, {"одно", "1"}, {"одного", "1"}, {"одному", "1"}, {"одном", "1"},
    {"одной", "1"},
    {"два", "2"}, {"две", "2"}, {"двух", "2"}, {"двум", "2"}, {"двумя", "2"},
    {"три", "3"}, {"трех", "3"}, {"трём", "3"}, {"тремя", "3"},
    {"четыре", "4"}, {"четырех", "4"}, {"четырём", "4"}, {"четырьмя", "4"},
    {"пять", "5"}, {"пяти", "5"}, {"пятью", "5"},
    {"шесть", "6"}, {"шести", "6"}, {"шестью", "6"},
    {"семь", "7"}, {"семи", "7"}, {"семью", "7"},
    {"восемь", "8"}, {"восьми", "8"}, {"восемью", "8"},
    {"девять", "9"}, {"девяти", "9"}, {"девятью", "9"},
    {"десять", "10"}, {"десяти", "10"}, {"десятью", "10"},
    {"одиннадцать", "11"}, {"одиннадцати", "11"},
    {"двенадцать", "12"}, {"двенадцати", "12"},
    {"тринадцать", "13"}, {"тринадцати", "13"},
    {"четырнадцать", "14"}, {"четырнадцати", "14"},
    {"пятнадцать", "15"}, {"пятнадцати", "15"},
    {"шестнадцать", "16"}, {"шестнадцати", "16"},
    {"семнадцать", "17"}, {"семнадцати", "17"},
    {"восемнадцать", "18"}, {"восемнадцати", "18"},
    {"девятнадцать", "19"}, {"девятнадцати", "19"},
    {"двадцать", "20"}, {"двадцати", "20"},
    {"тридцать", "30"}, {"тридцати", "30"},
    {"сорок", "40"}, {"сорока", "40"},
    {"пятьдесят", "50"}, {"пятидесяти", "50"},
    {"шестьдесят", "60"}, {"шестидесяти", "60"},
    {"семьдесят", "70"}, {"семидесяти", "70"},
    {"восемьдесят", "80"}, {"восьмидесяти", "80"},
    {"девяносто", "90"}, {"девяноста", "90"},
    {"сто", "100"},
    {"двести", "200"}, {"двухсот", "200"},
    {"триста", "300"}, {"трехсот", "300"},
    {"четыреста", "400"}, {"четырехсот", "400"},
    {"пятьсот", "500"}, {"пятисот", "500"},
    {"шестьсот", "600"},
    {"семьсот", "700"},
    {"восемьсот", "800"},
    {"девятьсот", "900"},
    {"тысяча", "1000"}, {"тысячи", "1000"}, {"тысяч", "1000"}, {"тысячу", "1000"},
}};

namespace {

constexpr const char* LOGGER_NAME = "text_normalizer";

struct Fix {
  std::unique_ptr<Pcre2Pattern> pattern;
  std::string replacement;
};

Fix make_fix(const std::string& pattern, std::string replacement) {
  return {std::make_unique<Pcre2Pattern>(pattern, REGEX_CASELESS, LOGGER_NAME),
          std::move(replacement)};
}

// Matching ignores case but the replacement goes in as written, so "Не тронутый" becomes
// "нетронутый" without its capital.
const std::vector<Fix>& split_fixes() {
  static const std::vector<Fix> fixes = [] {
    std::vector<Fix> out;
    out.push_back(make_fix("\\bне\\s+тронутый\\b", "нетронутый"));
    out.push_back(make_fix("\\bне\\s+тронутая\\b", "нетронутая"));
    out.push_back(make_fix("\\bне\\s+тронутое\\b", "нетронутое"));
    out.push_back(make_fix("\\bне\\s+тронуто\\b", "нетронуто"));
    out.push_back(make_fix("\\bне\\s+тушитель\\b", "огнетушитель"));
    return out;
  }();
  return fixes;
}

const std::vector<Fix>& spelling_fixes() {
  static const std::vector<Fix> fixes = [] {
    std::vector<Fix> out;
    // "л+" accepts one or more "л", and the closing \b keeps this pattern off "оцелографа", which
    // the next one handles.
    out.push_back(make_fix("\\bоцел+ограф\\b", "осциллограф"));
    out.push_back(make_fix("\\bоцел+ографа\\b", "осциллографа"));
    // Removing the hesitation leaves the spaces on both sides of it: "да э-э-э нет" holds two in a
    // row until normalize_spaces merges them.
    out.push_back(make_fix("\\b[еёэ]-[еёэ]-[еёэ]\\b", ""));
    return out;
  }();
  return fixes;
}

struct NumberPass {
  std::unique_ptr<Pcre2Pattern> pattern;
  // Keys and values are views of the string literals in NUMBER_MAP, which last as long as the
  // program.
  std::unordered_map<std::string_view, std::string_view> digits;

  NumberPass() {
    std::vector<std::string_view> words;
    for (const auto& entry : NUMBER_MAP) {
      words.push_back(entry.word);
      digits[entry.word] = entry.digits;
    }
    // Longest first, so "пятьдесят" is tried before its prefix "пять". The \b after the group
    // would reject the short match anyway, but only after a wasted attempt.
    std::stable_sort(words.begin(), words.end(), [](std::string_view a, std::string_view b) {
      return text::codepoint_length(a) > text::codepoint_length(b);
    });
    std::string alternation;
    for (std::string_view word : words) {
      if (!alternation.empty()) alternation += '|';
      alternation += Pcre2Pattern::quote(word);
    }
    pattern = std::make_unique<Pcre2Pattern>("\\b(?:" + alternation + ")\\b", REGEX_CASELESS,
                                             LOGGER_NAME);
  }
};

const NumberPass& number_pass() {
  static const NumberPass pass;
  return pass;
}

void apply(const std::vector<Fix>& fixes, std::string& text) {
  for (const Fix& fix : fixes) fix.pattern->replace_all_in(text, fix.replacement);
}

// The number pass on valid UTF-8, in place.
void replace_numbers(std::string& text) {
  const NumberPass& pass = number_pass();
  pass.pattern->replace_all_in(text, [&](const RegexMatch& match) {
    // The pattern matches "Пять" as well, while the keys are lower case. A match that is still not
    // found after lowering is put back as it stood.
    const std::string word = text::to_lower(match.group(text));
    auto it = pass.digits.find(word);
    return it == pass.digits.end() ? std::string(match.group(text)) : std::string(it->second);
  });
}

// Runs of white space inside a line become one space and every line is
// trimmed; line breaks are kept.
std::string normalize_spaces(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool pending = false;
  bool any = false;  // something written on this line
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t next = i + 1;
    char32_t cp = lead;
    if (lead >= 0x80) {
      const text::Codepoint c = text::decode_at(utf8, i);
      cp = c.value;
      next = c.next;
    }
    if (cp == U'\n') {
      out.push_back('\n');
      pending = false;
      any = false;
    } else if (text::is_space(cp)) {
      // White space is only noted here and written before the next visible character, so trailing
      // space disappears. While the line is still empty `any` is false, which drops leading space
      // too: "  a \t b  \n c" gives "a b\nc".
      pending = any;
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      any = true;
      out.append(utf8, i, next - i);
    }
    i = next;
  }
  // Blank lines at the very start and end go, like the trim of a one-line text.
  const std::size_t first = out.find_first_not_of('\n');
  // Lines are already trimmed, so a blank one is a bare line break and searching for '\n' is
  // enough. "\n\na\n\nb\n" gives "a\n\nb", and text made only of line breaks gives an empty
  // string.
  if (first == std::string::npos) return std::string();
  const std::size_t last = out.find_last_not_of('\n');
  if (first == 0 && last + 1 == out.size()) return out;
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string normalize_numbers(std::string_view input) {
  // The local `text` does not hide the namespace `text`, because a name before :: is looked up
  // only among namespaces, types and templates.
  std::string text = text::valid_utf8(input);
  replace_numbers(text);
  return text;
}

std::string normalize_text(std::string_view input, bool apply_numbers, bool apply_split_fixes,
                           bool apply_spelling_fixes) {
  if (input.empty()) return std::string(input);
  std::string text = text::valid_utf8(input);
  if (apply_split_fixes) apply(split_fixes(), text);
  if (apply_spelling_fixes) apply(spelling_fixes(), text);
  if (apply_numbers) replace_numbers(text);
  // Must stay last, since the fixes above can leave gaps. The result may be empty for non-empty
  // input, as when the text is only "э-э-э".
  std::string result = normalize_spaces(text);
  if (result != input) get_logger(LOGGER_NAME)->debug("Normalized: '{}' -> '{}'", input, result);
  return result;
}

}  // namespace delvanook
