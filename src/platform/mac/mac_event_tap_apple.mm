// The Quartz event tap behind MacHotkeyListener. Compiled only in macOS builds.
#import <ApplicationServices/ApplicationServices.h>
#import <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <memory>

#include "platform/mac/mac_hotkey_listener.h"

namespace delvanook {

namespace {

class QuartzEventTap final : public MacEventTapApi {
 public:
  bool preflight_listen_event_access() override { return CGPreflightListenEventAccess(); }
  void request_listen_event_access() override { CGRequestListenEventAccess(); }

  bool install(Handler handler) override {
    handler_ = std::move(handler);
    const CGEventMask mask = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                             CGEventMaskBit(kCGEventFlagsChanged);
    tap_ = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, mask,
                            &QuartzEventTap::callback, this);
    if (!tap_) return false;
    source_ = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap_, 0);
    loop_.store(CFRunLoopGetCurrent());
    CFRunLoopAddSource(loop_.load(), source_, kCFRunLoopCommonModes);
    CGEventTapEnable(tap_, true);
    return true;
  }
  void run_loop() override { CFRunLoopRun(); }
  void stop_run_loop() override {
    if (CFRunLoopRef loop = loop_.load()) CFRunLoopStop(loop);
  }
  void uninstall() override {
    if (source_) {
      CFRunLoopRemoveSource(loop_.load(), source_, kCFRunLoopCommonModes);
      CFRelease(source_);
      source_ = nullptr;
    }
    if (tap_) {
      CGEventTapEnable(tap_, false);
      CFRelease(tap_);
      tap_ = nullptr;
    }
    loop_.store(nullptr);
  }

 private:
  static CGEventRef callback(CGEventTapProxy, CGEventType type, CGEventRef event, void* refcon) {
    auto* self = static_cast<QuartzEventTap*>(refcon);
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
      if (self->tap_) CGEventTapEnable(self->tap_, true);
      return event;
    }
    const auto code = static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    const auto flags = static_cast<std::uint64_t>(CGEventGetFlags(event));
    MacKeyEventType kind = MacKeyEventType::FLAGS_CHANGED;
    if (type == kCGEventKeyDown) kind = MacKeyEventType::KEY_DOWN;
    else if (type == kCGEventKeyUp) kind = MacKeyEventType::KEY_UP;
    else if (type != kCGEventFlagsChanged) return event;
    try {
      self->handler_(kind, code, flags);
    } catch (...) {
    }
    return event;
  }

  Handler handler_;
  CFMachPortRef tap_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
  std::atomic<CFRunLoopRef> loop_{nullptr};
};

}  // namespace

std::shared_ptr<MacEventTapApi> make_system_mac_event_tap() { return std::make_shared<QuartzEventTap>(); }

}  // namespace delvanook
