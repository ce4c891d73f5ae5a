#include "ui/overlay_model.h"

#include <cctype>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace delvanook {

namespace {

constexpr UChar32 ELLIPSIS = 0x2026;

// Code point starting at byte `i`; `next` receives the index after it.
UChar32 code_point_at(std::string_view s, std::size_t i, std::size_t& next) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
  next = static_cast<std::size_t>(pos);
  return c;
}

// Last code point; `start` receives its first byte.
UChar32 last_code_point(std::string_view s, std::size_t& start) {
  int32_t pos = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_PREV(s.data(), 0, pos, c);
  start = static_cast<std::size_t>(pos);
  return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = 0;
    if (!is_space(code_point_at(s, i, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = 0;
    if (!is_space(last_code_point(s, start))) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string render_turn(const Turn& turn) { return speaker_label(turn.speaker) + turn.text; }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Turn parse_turn(std::string_view line) {
  if (auto parsed = parse_speaker_line(line)) return Turn{parsed->speaker, parsed->text};
  return Turn{std::nullopt, std::string(line)};
}

}  // namespace

std::string_view speaker_color(int speaker) { return SPEAKER_COLORS[((speaker % 4) + 4) % 4]; }

std::string speaker_label(std::optional<int> speaker) {
  if (!speaker || *speaker < 0) return "";
  return "[Speaker " + std::to_string(*speaker + 1) + "]: ";
}

std::optional<SpeakerLine> parse_speaker_line(std::string_view line) {
  constexpr std::string_view PREFIX = "[Speaker ";
  if (line.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  std::size_t i = PREFIX.size();
  const std::size_t digits_start = i;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits_start || i - digits_start > 9) return std::nullopt;
  if (line.substr(i, 2) != "]:") return std::nullopt;
  const int number = std::stoi(std::string(line.substr(digits_start, i - digits_start)));
  return SpeakerLine{number - 1, std::string(lstrip(line.substr(i + 2)))};
}

std::string trim_text(std::string_view text) { return std::string(rstrip(lstrip(text))); }

std::string stitch_texts(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string_view a = rstrip(first);
  std::string_view b = lstrip(second);
  if (a.empty() || b.empty()) return trim_text(std::string(a) + " " + std::string(b));
  std::size_t last_start = 0;
  const UChar32 last = last_code_point(a, last_start);
  std::size_t after_first = 0;
  const UChar32 head = code_point_at(b, 0, after_first);
  const bool sentence_end = last == '.' || last == '!' || last == '?' || last == ELLIPSIS;
  const bool continues = head >= 0 && u_isalpha(head) && u_foldCase(head, U_FOLD_CASE_DEFAULT) == head;
  if (sentence_end && continues) a = rstrip(a.substr(0, last_start));
  return std::string(a) + " " + std::string(b);
}

std::vector<DisplayLine> display_lines(std::string_view text) {
  const auto lines = split_lines(text);
  bool any_speaker = false;
  for (auto line : lines) any_speaker = any_speaker || parse_speaker_line(line).has_value();
  if (!any_speaker) return {DisplayLine{std::nullopt, "", std::string(text)}};
  std::vector<DisplayLine> out;
  for (auto line : lines) {
    if (lstrip(line).empty()) continue;
    if (auto parsed = parse_speaker_line(line))
      out.push_back(DisplayLine{parsed->speaker, "[Speaker " + std::to_string(parsed->speaker + 1) + "]: ",
                                parsed->text});
    else
      out.push_back(DisplayLine{std::nullopt, "", std::string(line)});
  }
  return out;
}

void OverlayTurnModel::set_text(const std::string& text) {
  committed_.clear();
  active_.reset();
  tail_ = text;
  tail_speaker_.reset();
}

void OverlayTurnModel::clear() {
  committed_.clear();
  active_.reset();
  tail_.clear();
  tail_speaker_.reset();
}

void OverlayTurnModel::add_chunk(std::optional<int> speaker, const std::string& text) {
  const std::string trimmed = trim_text(text);
  if (!trimmed.empty()) {
    if (active_ && active_->speaker == speaker) {
      active_->text = stitch_texts(active_->text, trimmed);
    } else {
      if (active_) committed_.push_back(std::move(*active_));
      active_ = Turn{speaker, trimmed};
    }
  }
  tail_.clear();
  tail_speaker_.reset();
}

void OverlayTurnModel::set_committed_lines(const std::vector<std::string>& lines) {
  committed_.clear();
  for (const auto& line : lines)
    if (!lstrip(line).empty()) committed_.push_back(parse_turn(line));
  active_.reset();
  tail_.clear();
  tail_speaker_.reset();
}

void OverlayTurnModel::set_tail(const std::string& text, std::optional<int> speaker_hint) {
  tail_ = text;
  tail_speaker_ = speaker_hint;
}

std::string OverlayTurnModel::render() const {
  std::vector<std::string> lines;
  for (const auto& turn : committed_) lines.push_back(render_turn(turn));
  if (active_) {
    Turn shown = *active_;
    if (!tail_.empty()) shown.text = stitch_texts(shown.text, tail_);
    lines.push_back(render_turn(shown));
  } else if (!tail_.empty()) {
    lines.push_back(render_turn(Turn{tail_speaker_, tail_}));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace delvanook
