// The AppKit floating panel behind CocoaOverlay. Compiled only in macOS builds.
#import <AppKit/AppKit.h>
#import <dispatch/dispatch.h>

#include <memory>

#include "platform/mac/cocoa_overlay.h"

namespace delvanook {

namespace {

class AppKitPanel final : public MacPanelApi {
 public:
  void on_main_queue(std::function<void()> work) override {
    auto* job = new std::function<void()>(std::move(work));
    dispatch_async_f(dispatch_get_main_queue(), job, [](void* context) {
      std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
      (*owned)();
    });
  }

  bool create_panel() override {
    NSScreen* screen = [NSScreen mainScreen];
    if (!screen) return false;
    const NSRect frame = screen.frame;
    const CGFloat width = COCOA_OVERLAY_WIDTH, height = COCOA_OVERLAY_HEIGHT;
    const NSRect rect = NSMakeRect(NSMidX(frame) - width / 2, NSMinY(frame) + frame.size.height * 0.18, width, height);
    panel_ = [[NSPanel alloc] initWithContentRect:rect
                                        styleMask:NSWindowStyleMaskBorderless | NSWindowStyleMaskNonactivatingPanel
                                          backing:NSBackingStoreBuffered
                                            defer:NO];
    if (!panel_) return false;
    panel_.level = NSFloatingWindowLevel;
    panel_.opaque = NO;
    panel_.backgroundColor = [NSColor clearColor];
    panel_.hasShadow = YES;
    panel_.releasedWhenClosed = NO;
    panel_.movableByWindowBackground = YES;
    panel_.becomesKeyOnlyIfNeeded = YES;
    panel_.hidesOnDeactivate = NO;
    panel_.collectionBehavior = NSWindowCollectionBehaviorCanJoinAllSpaces | NSWindowCollectionBehaviorStationary;

    NSView* content = panel_.contentView;
    content.wantsLayer = YES;
    content.layer.backgroundColor = [NSColor colorWithSRGBRed:26 / 255.0 green:26 / 255.0 blue:46 / 255.0 alpha:0.95].CGColor;
    content.layer.cornerRadius = 14;
    content.layer.masksToBounds = YES;

    NSColor* text_colour = [NSColor colorWithSRGBRed:0xEA / 255.0 green:0xEA / 255.0 blue:0xEA / 255.0 alpha:1.0];
    status_ = [NSTextField labelWithString:@"Idle"];
    status_.frame = NSMakeRect(18, height - 36, width - 36, 28);
    status_.editable = NO;
    status_.bordered = NO;
    status_.drawsBackground = NO;
    status_.font = [NSFont systemFontOfSize:20];
    status_.textColor = [text_colour colorWithAlphaComponent:0.7];
    [content addSubview:status_];

    NSScrollView* scroll = [[NSScrollView alloc] initWithFrame:NSMakeRect(18, 14, width - 36, height - 40 - 14)];
    scroll.hasVerticalScroller = YES;
    scroll.drawsBackground = NO;
    text_ = [[NSTextView alloc] initWithFrame:scroll.contentView.bounds];
    text_.editable = NO;
    text_.selectable = YES;
    text_.drawsBackground = NO;
    text_.textColor = text_colour;
    text_.font = [NSFont systemFontOfSize:22];
    scroll.documentView = text_;
    [content addSubview:scroll];
    return true;
  }

  void order_front() override { [panel_ orderFrontRegardless]; }
  void order_out() override { [panel_ orderOut:nil]; }
  void set_status(const std::string& text) override { status_.stringValue = [NSString stringWithUTF8String:text.c_str()]; }
  void set_text(const std::string& text) override {
    text_.string = [NSString stringWithUTF8String:text.c_str()];
    [text_ scrollRangeToVisible:NSMakeRange(text_.string.length, 0)];
  }

 private:
  NSPanel* panel_ = nil;
  NSTextField* status_ = nil;
  NSTextView* text_ = nil;
};

}  // namespace

std::shared_ptr<MacPanelApi> make_system_mac_panel() { return std::make_shared<AppKitPanel>(); }

}  // namespace delvanook
