#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The live-text window shown during dictation, as the controller sees it. Implementations:
// TranscriptionOverlay (Qt) and test doubles.

namespace delvanook {

// The overlay's status dot. The values are the state names used in logs.
enum class OverlayState { RECORDING, PROCESSING, DONE };

inline constexpr std::string_view overlay_state_value(OverlayState state) {
  switch (state) {
    case OverlayState::RECORDING: return "recording";
    case OverlayState::PROCESSING: return "processing";
    case OverlayState::DONE: return "done";
  }
  return "recording";
}

// Thread-safety: implementations accept every call from any thread; only show() waits
// (bounded), every other operation returns at once.
class Overlay {
 public:
  virtual ~Overlay() = default;

  // Shows the window with an empty text in the recording state. `on_close` runs when the
  // user closes it.
  virtual void show(std::function<void()> on_close = {}) = 0;
  virtual void hide() = 0;
  // Replaces the whole display by one block of text (countdown, notices).
  virtual void set_text(const std::string& text) = 0;
  // Drops every turn and the tail.
  virtual void clear() = 0;
  // A finished recognition chunk; `speaker` absent for unlabelled text.
  virtual void add_chunk(std::optional<int> speaker, const std::string& text) = 0;
  // Replaces every turn by these lines ("[Speaker N]: text" or plain text).
  virtual void set_committed_lines(const std::vector<std::string>& lines) = 0;
  // Replaces the live tail.
  virtual void set_tail(const std::string& text, std::optional<int> speaker_hint = std::nullopt) = 0;
  // Status dot and label; an empty text gives the state's default label.
  virtual void set_state(OverlayState state, const std::string& status_text = "") = 0;
  // The text displayed last.
  virtual std::string get_text() const = 0;
  virtual bool is_visible() const = 0;
  // Ends the overlay for good.
  virtual void shutdown() = 0;
};

}  // namespace delvanook
