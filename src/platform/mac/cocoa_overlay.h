#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/overlay.h"

namespace delvanook {

// Panel geometry and colours of the macOS overlay (points; colours as 0xRRGGBB and alpha).
inline constexpr int COCOA_OVERLAY_WIDTH = 600;
inline constexpr int COCOA_OVERLAY_HEIGHT = 150;

// The AppKit calls of the overlay. on_main_queue schedules work on the main queue in call order;
// every other call is made only from inside such work. The real implementation is Apple-only.
class MacPanelApi {
 public:
  virtual ~MacPanelApi() = default;
  virtual void on_main_queue(std::function<void()> work) = 0;
  // The borderless floating panel with its status label and text view; false when it cannot be
  // made.
  virtual bool create_panel() = 0;
  // Brings the panel to the front without activating the application.
  virtual void order_front() = 0;
  virtual void order_out() = 0;
  virtual void set_status(const std::string& text) = 0;
  // Sets the text view's text and scrolls to its end.
  virtual void set_text(const std::string& text) = 0;
};

// The real panel; defined only in macOS builds.
std::shared_ptr<MacPanelApi> make_system_mac_panel();

// The overlay of macOS: a native floating panel, because the GUI toolkit cannot make windows off
// the main thread there. The model (lines, tail, label) changes on the calling thread; window
// changes go to the main queue in call order, and a failing one is logged without stopping the
// ones after it. Speakers are not shown.
// Thread-safety: every call from any thread; none waits.
class CocoaOverlay final : public Overlay {
 public:
  explicit CocoaOverlay(std::shared_ptr<MacPanelApi> api);

  void show(std::function<void()> on_close = {}) override;
  void hide() override;
  void set_text(const std::string& text) override;
  void clear() override;
  void add_chunk(std::optional<int> speaker, const std::string& text) override;
  void set_committed_lines(const std::vector<std::string>& lines) override;
  void set_tail(const std::string& text, std::optional<int> speaker_hint = std::nullopt) override;
  void set_state(OverlayState state, const std::string& status_text = "") override;
  std::string get_text() const override;
  bool is_visible() const override { return visible_.load(); }
  void shutdown() override { hide(); }

  // The status label's text.
  std::string status() const;

 private:
  void render();
  void schedule(std::function<void()> work);
  std::string rendered() const;

  std::shared_ptr<MacPanelApi> api_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string tail_;
  std::string status_ = "Idle";
  std::function<void()> on_close_;  // kept, never called: the panel has no close button
  std::atomic<bool> visible_{false};
  std::atomic<bool> panel_ready_{false};  // written on the main queue
};

}  // namespace delvanook
