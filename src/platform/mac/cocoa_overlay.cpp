/*
 * Keeps the overlay's text and status label in memory and mirrors them onto a native panel.
 * Setters change the model under mutex_ on the calling thread, release the lock, and then queue
 * the matching panel call on the main queue. The panel is created by the first queued show() that
 * succeeds; until then queued panel updates do nothing.
 */
#include "platform/mac/cocoa_overlay.h"

#include "common/logging.h"
#include "common/text.h"
#include "core/i18n/i18n.h"

namespace delvanook {

CocoaOverlay::CocoaOverlay(std::shared_ptr<MacPanelApi> api) : api_(std::move(api)) {}

// The exceptions are caught inside the queued work because it runs after the caller has gone on,
// when no caller is left to receive them.
void CocoaOverlay::schedule(std::function<void()> work) {
  api_->on_main_queue([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      get_logger("overlay")->error("CocoaOverlay: {}", e.what());
    } catch (...) {
      get_logger("overlay")->error("CocoaOverlay: unknown failure");
    }
  });
}

void CocoaOverlay::show(std::function<void()> on_close) {
  {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(on_close);
  }
  // Queued after the lock above is released, because the work calls status(), which takes the same
  // non-recursive mutex. If creation fails, panel_ready_ stays false and the next show() tries
  // again.
  schedule([this] {
    if (!panel_ready_.load()) {
      if (!api_->create_panel()) {
        get_logger("overlay")->error("CocoaOverlay: the panel could not be created");
        return;
      }
      panel_ready_ = true;
      get_logger("overlay")->info("CocoaOverlay: window created ({}x{})", COCOA_OVERLAY_WIDTH, COCOA_OVERLAY_HEIGHT);
      // Labels set before the panel existed were kept only in status_, so the current one is
      // applied here.
      api_->set_status(status());
    }
    api_->order_front();
  });
  // Records the request, not the outcome: is_visible() turns true before the queued work has run.
  visible_ = true;
}

void CocoaOverlay::hide() {
  schedule([this] {
    if (panel_ready_.load()) api_->order_out();
  });
  visible_ = false;
}

void CocoaOverlay::set_text(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    lines_.clear();
    if (!text.empty()) lines_.push_back(text);
    tail_.clear();
  }
  render();
}

void CocoaOverlay::clear() {
  {
    std::lock_guard lock(mutex_);
    lines_.clear();
    tail_.clear();
  }
  render();
}

void CocoaOverlay::add_chunk(std::optional<int>, const std::string& text) {
  const std::string piece(text::trim(text));
  if (piece.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // Chunks extend the last line: "hello" followed by " world " gives "hello world". An empty
    // last line is replaced so that the text does not begin with a space.
    if (lines_.empty()) lines_.push_back(piece);
    else if (lines_.back().empty()) lines_.back() = piece;
    else lines_.back() += " " + piece;
  }
  render();
}

void CocoaOverlay::set_committed_lines(const std::vector<std::string>& lines) {
  {
    std::lock_guard lock(mutex_);
    lines_ = lines;
  }
  render();
}

void CocoaOverlay::set_tail(const std::string& text, std::optional<int>) {
  {
    std::lock_guard lock(mutex_);
    tail_ = text;
  }
  render();
}

void CocoaOverlay::set_state(OverlayState state, const std::string& status_text) {
  std::string label = status_text;
  if (label.empty()) {
    const std::string name(overlay_state_value(state));
    const std::string key = "overlay_" + name;
    label = t(key);
    // An untranslated key is recognised by t() handing the key back unchanged.
    if (label == key) {  // no entry: the name with a capital
      label = name;
      label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    }
  }
  {
    std::lock_guard lock(mutex_);
    status_ = label;
  }
  schedule([this, label] {
    if (panel_ready_.load()) api_->set_status(label);
  });
}

// The caller must hold mutex_. Lines {"a", "b"} with tail "c" give "a\nb\nc".
std::string CocoaOverlay::rendered() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) out += (i ? "\n" : "") + lines_[i];
  if (!tail_.empty()) out += "\n" + tail_;
  return out;
}

std::string CocoaOverlay::get_text() const {
  std::lock_guard lock(mutex_);
  return rendered();
}

std::string CocoaOverlay::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Must be called with mutex_ released, since get_text() locks it. The text is copied here, so the
// queued work shows this snapshot even if the model changes before it runs.
void CocoaOverlay::render() {
  const std::string text = get_text();
  schedule([this, text] {
    if (panel_ready_.load()) api_->set_text(text);
  });
}

}  // namespace delvanook
