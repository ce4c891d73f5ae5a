/*
 * Turns recognition chunks and live previews into the text the overlay displays, and splits such
 * text back into labelled lines. Chunks of one speaker grow the active turn through stitch_texts,
 * and a change of speaker moves that turn to the committed list. The tail is a preview: the next
 * chunk or committed list clears it, and render() only joins it on for display. speaker_label and
 * parse_speaker_line are the two directions of one line format and must change together.
 */
#include "ui/overlay_model.h"

#include <cctype>

#include <unicode/uchar.h>

#include "common/text.h"

namespace delvanook {

namespace {

constexpr char32_t ELLIPSIS = U'\u2026';

std::string render_turn(const Turn& turn) { return speaker_label(turn.speaker) + turn.text; }

Turn parse_turn(std::string_view line) {
  if (auto parsed = parse_speaker_line(line)) return Turn{parsed->speaker, parsed->text};
  return Turn{std::nullopt, std::string(line)};
}

}  // namespace

// The added 4 lifts C++'s negative remainder into range: -1 gives (-1 + 4) % 4 = 3, and 5 gives (1
// + 4) % 4 = 1.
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
  // At least one digit is required, and at most nine keep std::stoi within a 32-bit int.
  if (i == digits_start || i - digits_start > 9) return std::nullopt;
  // The space after the colon is optional here, since ltrim drops it: "[Speaker 2]: hi" gives
  // speaker 1 and "hi".
  if (line.substr(i, 2) != "]:") return std::nullopt;
  const int number = std::stoi(std::string(line.substr(digits_start, i - digits_start)));
  return SpeakerLine{number - 1, std::string(text::ltrim(line.substr(i + 2)))};
}

std::string stitch_texts(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string_view a = text::rtrim(first);
  std::string_view b = text::ltrim(second);
  if (a.empty() || b.empty()) return std::string(text::trim(std::string(a) + " " + std::string(b)));
  std::vector<std::size_t> offsets;
  const char32_t last = text::decode(a, &offsets).back();
  // The last offset is the end of the text, so the one before it is where the final character
  // starts; an ellipsis takes several bytes in UTF-8.
  const std::size_t last_start = offsets[offsets.size() - 2];
  const auto head = static_cast<UChar32>(text::decode_at(b, 0).value);
  const bool sentence_end = last == U'.' || last == U'!' || last == U'?' || last == ELLIPSIS;
  const bool continues = u_isalpha(head) && u_foldCase(head, U_FOLD_CASE_DEFAULT) == head;
  if (sentence_end && continues) a = text::rtrim(a.substr(0, last_start));
  return std::string(a) + " " + std::string(b);
}

std::vector<DisplayLine> display_lines(std::string_view text) {
  const auto lines = text::split_lines(text);
  bool any_speaker = false;
  for (auto line : lines) any_speaker = any_speaker || parse_speaker_line(line).has_value();
  if (!any_speaker) return {DisplayLine{std::nullopt, "", std::string(text)}};
  std::vector<DisplayLine> out;
  for (auto line : lines) {
    if (text::ltrim(line).empty()) continue;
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
  const std::string trimmed(text::trim(text));
  if (!trimmed.empty()) {
    // Two absent speakers compare equal, so unlabelled chunks grow one turn as well.
    if (active_ && active_->speaker == speaker) {
      active_->text = stitch_texts(active_->text, trimmed);
    } else {
      if (active_) committed_.push_back(std::move(*active_));
      active_ = Turn{speaker, trimmed};
    }
  }
  // A blank chunk adds no turn but still ends the preview.
  tail_.clear();
  tail_speaker_.reset();
}

void OverlayTurnModel::set_committed_lines(const std::vector<std::string>& lines) {
  committed_.clear();
  for (const auto& line : lines)
    if (!text::ltrim(line).empty()) committed_.push_back(parse_turn(line));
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
    // The tail is stitched onto a copy, so the next preview replaces it without leaving traces in
    // the active turn. The tail's own speaker hint counts only when no turn is active.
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
