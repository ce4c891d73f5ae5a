#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include <stdexcept>
#include <string>

#include "platform/mac/mac_input_api.h"

namespace delvanook {

namespace {

class SystemMacInputApi final : public MacInputApi {
 public:
  ClipboardContent read_clipboard() override {
    @autoreleasepool {
      NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
      NSString* text = [pasteboard stringForType:NSPasteboardTypeString];
      if (text) {
        const char* utf8 = [text UTF8String];
        return {ClipboardKind::TEXT, utf8 ? std::string(utf8) : std::string()};
      }
      const bool empty = pasteboard.types.count == 0;
      return {empty ? ClipboardKind::EMPTY : ClipboardKind::NON_TEXT, {}};
    }
  }

  void write_clipboard_text(const std::string& text) override {
    @autoreleasepool {
      NSString* value = [[NSString alloc] initWithBytes:text.data()
                                                 length:text.size()
                                               encoding:NSUTF8StringEncoding];
      if (!value) throw std::runtime_error("text is not valid UTF-8");
      NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
      [pasteboard clearContents];
      if (![pasteboard setString:value forType:NSPasteboardTypeString]) {
        throw std::runtime_error("NSPasteboard setString failed");
      }
    }
  }

  void post_key_event(std::uint16_t key_code, bool key_down, std::uint64_t flags) override {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key_code), key_down);
    if (!event) throw std::runtime_error("CGEventCreateKeyboardEvent returned NULL");
    CGEventSetFlags(event, static_cast<CGEventFlags>(flags));
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
  }
};

}  // namespace

std::unique_ptr<MacInputApi> make_system_mac_input_api() {
  return std::make_unique<SystemMacInputApi>();
}

}  // namespace delvanook
