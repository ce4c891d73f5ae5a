// The real macOS calls behind MacSystemApi. Compiled only in macOS builds.
#import <AVFoundation/AVFoundation.h>
#import <ApplicationServices/ApplicationServices.h>
#import <Carbon/Carbon.h>
#import <Foundation/Foundation.h>

#include <mach-o/dyld.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/mac/mac_system_api.h"

namespace delvanook {

namespace {

std::string utf8(NSString* text) { return text ? std::string([text UTF8String]) : std::string(); }

class AppleMacSystemApi final : public MacSystemApi {
 public:
  ProcessOutput run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
    return run_process(argv, timeout);
  }
  bool launch(const std::vector<std::string>& argv, bool detached) override { return launch_process(argv, detached); }

  std::filesystem::path home_dir() const override { return utf8(NSHomeDirectory()); }
  std::uint32_t user_id() const override { return static_cast<std::uint32_t>(::getuid()); }
  int process_id() const override { return static_cast<int>(::getpid()); }
  std::filesystem::path executable_path() const override {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(buffer, ec);
    return ec ? std::filesystem::path(buffer) : canonical;
  }
  std::int64_t unix_time() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
  bool process_exists(int pid) const override { return ::kill(pid, 0) == 0 || errno == EPERM; }
  void kill_process(int pid) override { ::kill(pid, SIGKILL); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  [[noreturn]] void exit_process(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  void exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0)
      throw std::runtime_error(std::string("renamex_np: ") + std::strerror(errno));
  }

  std::vector<std::string> preferred_languages() const override {
    std::vector<std::string> out;
    @autoreleasepool {
      for (NSString* language in [NSLocale preferredLanguages]) out.push_back(utf8(language));
    }
    return out;
  }
  std::string process_locale_language() const override {
    @autoreleasepool {
      return utf8([[NSLocale currentLocale] objectForKey:NSLocaleLanguageCode]);
    }
  }

  bool prime_keyboard_layout() override {
    TISInputSourceRef source = TISCopyCurrentKeyboardInputSource();
    if (!source) return false;
    CFRelease(source);
    return true;
  }
  MacMicAuthorization microphone_authorization() override {
    switch ([AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]) {
      case AVAuthorizationStatusAuthorized: return MacMicAuthorization::AUTHORIZED;
      case AVAuthorizationStatusNotDetermined: return MacMicAuthorization::NOT_DETERMINED;
      case AVAuthorizationStatusRestricted: return MacMicAuthorization::RESTRICTED;
      case AVAuthorizationStatusDenied: return MacMicAuthorization::DENIED;
    }
    return MacMicAuthorization::DENIED;
  }
  void request_microphone_access(std::function<void(bool)> done) override {
    [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                             completionHandler:^(BOOL granted) {
                               try {
                                 done(granted == YES);
                               } catch (...) {
                               }
                             }];
  }
  bool preflight_listen_event_access() override { return CGPreflightListenEventAccess(); }
  void request_listen_event_access() override { CGRequestListenEventAccess(); }
  bool accessibility_trusted_with_prompt() override {
    @autoreleasepool {
      NSDictionary* options = @{(__bridge id)kAXTrustedCheckOptionPrompt : @YES};
      return AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
    }
  }
};

}  // namespace

std::shared_ptr<MacSystemApi> make_system_mac_api() { return std::make_shared<AppleMacSystemApi>(); }

}  // namespace delvanook
