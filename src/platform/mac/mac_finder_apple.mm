// Finder integration and file panels of the macOS pack. Compiled only in macOS builds.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <objc/runtime.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/logging.h"
#include "platform/mac/mac_finder.h"

using delvanook::FilesHandler;

namespace {

std::string utf8(NSString* s) { return s ? std::string([s UTF8String]) : std::string(); }

void deliver(const FilesHandler& on_files, const std::vector<std::string>& candidates, const char* source) {
  auto log = delvanook::get_logger("adapters.mac");
  try {
    const auto paths = delvanook::existing_paths(candidates);
    if (paths.empty()) {
      log->warn("{}: no usable paths", source);
      return;
    }
    log->info("{}: {} file(s)", source, paths.size());
    on_files(paths);
  } catch (const std::exception& e) {
    log->error("{}: {}", source, e.what());
  }
}

FilesHandler& open_files_handler() {
  static FilesHandler handler;
  return handler;
}

// Watches the application delegate for a minute and teaches each new one the open-files methods.
class DelegateWatcher {
 public:
  ~DelegateWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      std::set<Class> seen;
      for (int round = 0; round < 120 && !stop_.load(); ++round) {
        dispatch_sync(dispatch_get_main_queue(), ^{
          id delegate = NSApp.delegate;
          if (delegate && seen.insert(object_getClass(delegate)).second) attach(object_getClass(delegate));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }

 private:
  static void attach(Class cls) {
    if (!class_respondsToSelector(cls, @selector(application:openFiles:))) {
      IMP files = imp_implementationWithBlock(^(id, NSApplication*, NSArray<NSString*>* names) {
        std::vector<std::string> candidates;
        for (NSString* name in names) candidates.push_back(utf8(name));
        deliver(open_files_handler(), candidates, "application:openFiles:");
      });
      class_addMethod(cls, @selector(application:openFiles:), files, "v@:@@");
    }
    if (!class_respondsToSelector(cls, @selector(application:openURLs:))) {
      IMP urls = imp_implementationWithBlock(^(id, NSApplication*, NSArray<NSURL*>* list) {
        std::vector<std::string> candidates;
        for (NSURL* url in list) candidates.push_back(utf8(url.path));
        deliver(open_files_handler(), candidates, "application:openURLs:");
      });
      class_addMethod(cls, @selector(application:openURLs:), urls, "v@:@@");
    }
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace

@interface DelvaNookOpenDocuments : NSObject
- (void)handle:(NSAppleEventDescriptor*)event reply:(NSAppleEventDescriptor*)reply;
@end
@implementation DelvaNookOpenDocuments
- (void)handle:(NSAppleEventDescriptor*)event reply:(NSAppleEventDescriptor*)reply {
  NSAppleEventDescriptor* list = [event paramDescriptorForKeyword:keyDirectObject];
  std::vector<std::string> candidates;
  for (NSInteger i = 1; list && i <= list.numberOfItems; ++i) {
    NSAppleEventDescriptor* item = [list descriptorAtIndex:i];
    NSAppleEventDescriptor* url = [item coerceToDescriptorType:typeFileURL];
    NSString* path = url ? [NSURL URLWithString:url.stringValue].path : nil;
    candidates.push_back(utf8(path ? path : item.stringValue));
  }
  if (delvanook::existing_paths(candidates).empty()) {
    delvanook::get_logger("adapters.mac")->warn("openFiles AppleEvent: no usable paths in descriptor");
    return;
  }
  deliver(open_files_handler(), candidates, "openFiles AppleEvent");
}
@end

@interface DelvaNookKeepAlive : NSObject <NSApplicationDelegate>
@end
@implementation DelvaNookKeepAlive
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return NO;
}
@end

@interface DelvaNookFinderService : NSObject
@property(nonatomic) FilesHandler onFiles;
- (void)transcribeFile:(NSPasteboard*)pasteboard userData:(NSString*)data error:(NSString**)error;
@end
@implementation DelvaNookFinderService
- (void)transcribeFile:(NSPasteboard*)pasteboard userData:(NSString*)data error:(NSString**)error {
  std::vector<std::string> candidates;
  NSArray* urls = [pasteboard readObjectsForClasses:@[ [NSURL class] ]
                                            options:@{NSPasteboardURLReadingFileURLsOnlyKey : @YES}];
  for (NSURL* url in urls) candidates.push_back(utf8(url.path));
  if (delvanook::existing_paths(candidates).empty()) {
    NSArray* names = [pasteboard propertyListForType:@"NSFilenamesPboardType"];
    for (NSString* name in names) candidates.push_back(utf8(name));
  }
  if (delvanook::existing_paths(candidates).empty()) {
    delvanook::get_logger("adapters.mac")->warn("Finder Service: the pasteboard had no usable file URLs");
    return;
  }
  deliver(self.onFiles, candidates, "Finder Service");
}
@end

namespace delvanook {

namespace {
DelvaNookOpenDocuments* g_open_documents = nil;
DelvaNookKeepAlive* g_keep_alive = nil;
DelvaNookFinderService* g_service = nil;
DelegateWatcher g_watcher;

std::optional<std::filesystem::path> run_panel(NSSavePanel* (^make)(void)) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<std::filesystem::path> chosen;
  dispatch_async(dispatch_get_main_queue(), ^{
    @try {
      NSSavePanel* panel = make();
      if ([panel runModal] == NSModalResponseOK) {
        NSURL* url = [panel isKindOfClass:[NSOpenPanel class]] ? ((NSOpenPanel*)panel).URLs.firstObject : panel.URL;
        if (url) chosen = std::filesystem::path(utf8(url.path));
      }
    } @catch (NSException* e) {
      get_logger("adapters.mac")->error("file panel failed: {}", utf8(e.reason));
    }
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  return chosen;
}

NSArray<NSString*>* allowed(const std::vector<std::string>& extensions) {
  NSMutableArray* out = [NSMutableArray array];
  for (const auto& ext : extensions) [out addObject:[NSString stringWithUTF8String:ext.c_str()]];
  return out;
}
}  // namespace

bool register_open_files_handler(FilesHandler on_files) {
  NSAppleEventManager* manager = [NSAppleEventManager sharedAppleEventManager];
  if (!manager) return false;
  open_files_handler() = std::move(on_files);
  if (!g_open_documents) g_open_documents = [DelvaNookOpenDocuments new];
  [manager setEventHandler:g_open_documents
               andSelector:@selector(handle:reply:)
             forEventClass:kCoreEventClass
                andEventID:kAEOpenDocuments];
  g_watcher.start();
  return true;
}

bool keep_alive_after_last_window() {
  NSApplication* app = [NSApplication sharedApplication];
  if (!app) return false;
  [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
  if (!g_keep_alive) {
    g_keep_alive = [DelvaNookKeepAlive new];
    if (!app.delegate) app.delegate = g_keep_alive;
    get_logger("adapters.mac")->info("keep_alive: NSApp pinned as accessory; auto-quit blocked");
  }
  return true;
}

bool register_finder_service(FilesHandler on_files) {
  if (!NSApp) {
    get_logger("adapters.mac")->info("Finder Service: NSApp not running yet; deferred");
    return false;
  }
  g_service = [DelvaNookFinderService new];
  g_service.onFiles = std::move(on_files);
  NSApp.servicesProvider = g_service;
  NSUpdateDynamicServices();
  get_logger("adapters.mac")->info("Finder Service: 'transcribeFile' provider registered");
  return true;
}

std::optional<std::filesystem::path> ask_open_file(const std::string& title, const FileTypes& file_types) {
  const auto extensions = file_panel_extensions(file_types);
  return run_panel(^NSSavePanel*(void) {
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.title = [NSString stringWithUTF8String:title.c_str()];
    panel.canChooseFiles = YES;
    panel.canChooseDirectories = NO;
    panel.allowsMultipleSelection = NO;
    if (!extensions.empty()) panel.allowedFileTypes = allowed(extensions);
    return panel;
  });
}

std::optional<std::filesystem::path> ask_save_file(const std::string& title, const std::string& default_name,
                                                   const std::string& default_ext, const FileTypes& file_types) {
  auto extensions = file_panel_extensions(file_types);
  if (extensions.empty() && !default_ext.empty())
    extensions.push_back(default_ext.front() == '.' ? default_ext.substr(1) : default_ext);
  return run_panel(^NSSavePanel*(void) {
    NSSavePanel* panel = [NSSavePanel savePanel];
    panel.title = [NSString stringWithUTF8String:title.c_str()];
    if (!default_name.empty()) panel.nameFieldStringValue = [NSString stringWithUTF8String:default_name.c_str()];
    if (!extensions.empty()) panel.allowedFileTypes = allowed(extensions);
    return panel;
  });
}

}  // namespace delvanook
