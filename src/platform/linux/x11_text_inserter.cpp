#include "platform/linux/x11_text_inserter.h"

#include <exception>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace {

// Terminal emulators by WM_CLASS instance or class name, lower case.
constexpr std::string_view TERMINALS[] = {
    "xterm",          "uxterm",         "urxvt",          "rxvt",           "gnome-terminal",
    "gnome-terminal-server", "konsole", "xfce4-terminal", "alacritty",      "kitty",
    "tilix",          "terminator",     "st",             "st-256color",    "lxterminal",
    "mate-terminal",  "qterminal",      "terminology",    "sakura",         "guake",
    "tilda",          "yakuake",        "wezterm",        "org.wezfurlong.wezterm", "foot",
    "kgx",            "org.gnome.console", "deepin-terminal", "cool-retro-term", "eterm",
    "aterm",          "roxterm",        "cutefish-terminal", "ptyxis",
};

// The hotkey's keys get half a second to come up on their own before they are released for
// the user, looked at every MODIFIER_POLL seconds.
constexpr double MODIFIER_POLL = 0.02;
constexpr int MODIFIER_POLLS = 25;

}  // namespace

bool is_terminal_window(const X11WindowClass& window) {
  for (const std::string& name : {window.instance, window.class_name}) {
    const std::string lower = text::to_lower_ascii(name);
    for (const std::string_view terminal : TERMINALS)
      if (lower == terminal) return true;
  }
  return false;
}

X11TextInserter::X11TextInserter(std::shared_ptr<X11InputApi> api, bool restore_clipboard, Clock& clock,
                                 std::unique_ptr<DeferredRunner> runner)
    : api_(std::move(api)),
      clock_(clock),
      restore_clipboard_(restore_clipboard),
      restorer_(*api_, std::move(runner)) {}

InserterCaps X11TextInserter::capabilities() const {
  return InserterCaps{.auto_paste = true, .needs_permission = false, .paste_modifier_label = "Ctrl+V"};
}

void X11TextInserter::release_modifiers() {
  // A paste shortcut that arrives with Shift (or Alt) still held becomes another shortcut, so
  // the keys the user is still lifting get a moment, and are released for them after that.
  auto held = api_->held_modifiers();
  for (int i = 0; !held.empty() && i < MODIFIER_POLLS; ++i) {
    clock_.sleep(MODIFIER_POLL);
    held = api_->held_modifiers();
  }
  for (const X11Key key : held) api_->send_key(key, false);
  if (!held.empty()) get_logger("inserter")->debug("X11TextInserter: released {} held modifier keys", held.size());
}

bool X11TextInserter::insert(const std::string& text) {
  if (text.empty()) return false;
  std::lock_guard lock(mutex_);
  auto log = get_logger("inserter");
  log->info("X11TextInserter: inserting {} chars", text::codepoint_length(text));
  bool control_down = false;
  bool shift_down = false;
  try {
    const auto snapshot = restorer_.begin_paste(restore_clipboard_);
    api_->write_clipboard_text(text);
    // Gives the hotkey's keys time to come up, so the shortcut does not arrive with Shift held.
    clock_.sleep(0.1);
    release_modifiers();
    clock_.sleep(0.05);
    const auto window = api_->focused_window_class();
    const bool terminal = window && is_terminal_window(*window);
    // Some programs ignore key events that arrive back to back, hence the gaps.
    api_->send_key(X11Key::CONTROL_L, true);
    control_down = true;
    if (terminal) {
      api_->send_key(X11Key::SHIFT_L, true);
      shift_down = true;
    }
    clock_.sleep(0.01);
    api_->send_key(X11Key::V, true);
    clock_.sleep(0.01);
    api_->send_key(X11Key::V, false);
    clock_.sleep(0.01);
    if (terminal) {
      api_->send_key(X11Key::SHIFT_L, false);
      shift_down = false;
    }
    api_->send_key(X11Key::CONTROL_L, false);
    control_down = false;
    if (terminal) {
      log->info("X11TextInserter: Ctrl+Shift+V sent via XTest (terminal {})", window->class_name);
    } else {
      log->info("X11TextInserter: Ctrl+V sent via XTest");
    }
    if (restore_clipboard_ && snapshot) restorer_.schedule(*snapshot, text);
    return true;
  } catch (const std::exception& e) {
    log->error("X11TextInserter: insert failed: {}", e.what());
  }
  // A modifier left down would change every key the user types next.
  try {
    if (shift_down) api_->send_key(X11Key::SHIFT_L, false);
    if (control_down) api_->send_key(X11Key::CONTROL_L, false);
  } catch (const std::exception& e) {
    log->error("X11TextInserter: could not release the paste modifiers: {}", e.what());
  }
  return false;
}

}  // namespace delvanook
