#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The overlay's text model: committed speaker turns, the active turn that still grows, and
// a live tail that is replaced on every preview. Pure C++, no toolkit.

namespace delvanook {

// Speaker colours, by speaker index modulo 4.
inline constexpr std::string_view SPEAKER_COLORS[4] = {"#4FC3F7", "#81C784", "#FFB74D", "#F06292"};

// The colour of speaker index `speaker` (index modulo 4, never negative).
std::string_view speaker_color(int speaker);

// "[Speaker {speaker + 1}]: " for speaker >= 0, else "".
std::string speaker_label(std::optional<int> speaker);

// A parsed "[Speaker N]: text" line.
struct SpeakerLine {
  // N - 1.
  int speaker = 0;
  // What follows "]: " (may be empty).
  std::string text;
};

// Parses a line that starts with "[Speaker N]: " (N decimal digits); absent otherwise.
std::optional<SpeakerLine> parse_speaker_line(std::string_view line);

// Joins two chunks of one speaker: a sentence end before a lower-case (or caseless) letter
// is dropped, since the pause that split the chunks was not a sentence end.
std::string stitch_texts(std::string_view first, std::string_view second);

struct Turn {
  // Speaker index; absent for unlabelled text.
  std::optional<int> speaker;
  std::string text;

  bool operator==(const Turn&) const = default;
};

// One line of the display.
struct DisplayLine {
  // Speaker index parsed from a speaker line; absent for a plain line.
  std::optional<int> speaker;
  // "[Speaker N]: " for a speaker line, else empty.
  std::string label;
  // The rest of the line.
  std::string text;

  bool operator==(const DisplayLine&) const = default;
};

// Splits a rendered text into display lines. When any line is a speaker line, empty lines
// are skipped and speaker lines are parsed; otherwise the text is one plain line, unchanged.
std::vector<DisplayLine> display_lines(std::string_view text);

// Not thread-safe: owned by the thread that applies the overlay's commands.
class OverlayTurnModel {
 public:
  // set_text: turns dropped, the text becomes the tail without a speaker.
  void set_text(const std::string& text);
  void clear();
  void add_chunk(std::optional<int> speaker, const std::string& text);
  void set_committed_lines(const std::vector<std::string>& lines);
  void set_tail(const std::string& text, std::optional<int> speaker_hint);

  // Committed turns, the active turn with the tail stitched on, or the tail alone, one per
  // line.
  std::string render() const;

  const std::vector<Turn>& committed() const { return committed_; }
  const std::optional<Turn>& active() const { return active_; }
  const std::string& tail() const { return tail_; }

 private:
  std::vector<Turn> committed_;
  std::optional<Turn> active_;
  std::string tail_;
  std::optional<int> tail_speaker_;
};

}  // namespace delvanook
