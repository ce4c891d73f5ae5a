#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/overlay.h"

class QWidget;

// The dictation overlay on Qt: a frameless, always-on-top tool window near the bottom of
// the screen that never takes the keyboard focus from the window the user dictates into.
// Every public operation queues a command; the commands are applied in order, in batches,
// on the main thread, which owns the window and the turn model.

namespace delvanook {

// Fixed look of the overlay.
struct OverlayStyle {
  // Window size, pixels.
  int width = 600;
  int height = 150;
  // Text size, points.
  int font_size = 14;
  // Colours as "#rrggbb".
  std::string background = "#1a1a2e";
  std::string text_color = "#eaeaea";
  std::string recording_color = "#ff4444";
  std::string processing_color = "#ffaa00";
  std::string done_color = "#44ff44";
  // Window opacity, 0..1.
  double opacity = 0.95;
  // "bottom", "top"; anything else centres vertically.
  std::string position = "bottom";
};

// Thread-safety: every public operation may be called from any thread. Construction and
// destruction belong to the main thread (the QApplication's).
class TranscriptionOverlay final : public Overlay {
 public:
  explicit TranscriptionOverlay(OverlayStyle style = {});
  ~TranscriptionOverlay() override;
  TranscriptionOverlay(const TranscriptionOverlay&) = delete;
  TranscriptionOverlay& operator=(const TranscriptionOverlay&) = delete;

  // Waits at most 200 ms for the window to report visible (not at all on the main thread,
  // where the command is applied at once).
  void show(std::function<void()> on_close = {}) override;
  void hide() override;
  void set_text(const std::string& text) override;
  void clear() override;
  void add_chunk(std::optional<int> speaker, const std::string& text) override;
  void set_committed_lines(const std::vector<std::string>& lines) override;
  void set_tail(const std::string& text, std::optional<int> speaker_hint = std::nullopt) override;
  void set_state(OverlayState state, const std::string& status_text = "") override;
  std::string get_text() const override;
  bool is_visible() const override;
  void shutdown() override;

  // Applies every queued command now (main thread only).
  void flush();
  // The status label's text and the dot's colour (main thread only).
  std::string status_label() const;
  std::string status_color() const;
  // The window, for screenshots (main thread only).
  QWidget* widget() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace delvanook
