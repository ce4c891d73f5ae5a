// Finder integration and file panels of the macOS pack. Compiled only in macOS builds.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <objc/runtime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/logging.h"
#include "common/worker_thread.h"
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
// The look at the delegate runs on the main thread; the watcher never waits for it, so ending
// the program (which joins this thread on the main thread) cannot block on it.
class DelegateWatcher {
 public:
  ~DelegateWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      delvanook::set_current_thread_name("AttachOpenFilesDelegate");
      for (int round = 0; round < 120 && !stop_.load(); ++round) {
        dispatch_async(dispatch_get_main_queue(), ^{
          attach_to_current_delegate();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }

 private:
  // Main thread only.
  static void attach_to_current_delegate() {
    static std::set<Class> seen;
    id delegate = NSApp.delegate;
    if (delegate && seen.insert(object_getClass(delegate)).second) attach(object_getClass(delegate));
  }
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
  // A block holds const copies of the C++ locals it names: what it changes lives behind a pointer.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::filesystem::path> chosen;
  };
  auto outcome = std::make_shared<Outcome>();
  dispatch_async(dispatch_get_main_queue(), ^{
    std::optional<std::filesystem::path> chosen;
    try {
      @try {
        NSSavePanel* panel = make();
        if ([panel runModal] == NSModalResponseOK) {
          NSURL* url = [panel isKindOfClass:[NSOpenPanel class]] ? ((NSOpenPanel*)panel).URLs.firstObject : panel.URL;
          if (url) chosen = std::filesystem::path(utf8(url.path));
        }
      } @catch (NSException* e) {
        get_logger("adapters.mac")->error("file panel failed: {}", utf8(e.reason));
        chosen.reset();
      }
    } catch (const std::exception& e) {
      get_logger("adapters.mac")->error("file panel failed: {}", e.what());
      chosen.reset();
    }
    std::lock_guard lock(outcome->mutex);
    outcome->chosen = std::move(chosen);
    outcome->finished = true;
    outcome->done.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait(lock, [&] { return outcome->finished; });
  return outcome->chosen;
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

namespace mac {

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

}  // namespace mac

namespace {

// Runs `work` on the main thread and waits at most `limit` for its answer. False when it failed
// or the main thread did not get to it in time; it then still runs later, on state it shares.
bool on_main_thread(std::function<bool()> work, std::chrono::milliseconds limit) {
  if ([NSThread isMainThread]) return work();
  auto answer = std::make_shared<std::atomic<bool>>(false);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  dispatch_async(dispatch_get_main_queue(), ^{
    try {
      answer->store(work());
    } catch (const std::exception& e) {
      get_logger("adapters.mac")->error("main-thread step failed: {}", e.what());
    }
    dispatch_semaphore_signal(done);
  });
  const dispatch_time_t deadline =
      dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(limit.count()) * static_cast<int64_t>(NSEC_PER_MSEC));
  if (dispatch_semaphore_wait(done, deadline) != 0) {
    get_logger("adapters.mac")->warn("main thread busy: step not confirmed within {} ms", limit.count());
    return false;
  }
  return answer->load();
}

// Short enough that a shutdown joining the caller is never held up for long.
constexpr std::chrono::milliseconds MAIN_THREAD_LIMIT{2000};

class SystemMacFinderApi final : public MacFinderApi {
 public:
  explicit SystemMacFinderApi(std::shared_ptr<MacSystemApi> system) : system_(std::move(system)) {}
  bool register_open_files_handler(FilesHandler on_files) override {
    return on_main_thread([on_files] { return delvanook::register_open_files_handler(on_files); },
                          MAIN_THREAD_LIMIT);
  }
  bool keep_alive_after_last_window() override {
    return on_main_thread([] { return delvanook::keep_alive_after_last_window(); }, MAIN_THREAD_LIMIT);
  }
  bool register_finder_service(FilesHandler on_files) override {
    return on_main_thread([on_files] { return delvanook::register_finder_service(on_files); }, MAIN_THREAD_LIMIT);
  }
  bool application_exists() override { return NSApp != nil; }
  bool uninstall_quick_action() override { return delvanook::uninstall_quick_action(*system_); }

 private:
  std::shared_ptr<MacSystemApi> system_;
};

}  // namespace

std::shared_ptr<MacFinderApi> make_system_mac_finder_api(std::shared_ptr<MacSystemApi> system) {
  return std::make_shared<SystemMacFinderApi>(std::move(system));
}

}  // namespace delvanook
