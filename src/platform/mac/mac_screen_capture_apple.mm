// ScreenCaptureKit behind MacLoopbackCapture. Compiled only in macOS builds.
#import <AVFoundation/AVFoundation.h>
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/mac/mac_audio_adapters.h"

using BlockHandler = std::function<void(std::vector<float>)>;

namespace {
std::string utf8(NSString* s) { return s ? std::string([s UTF8String]) : std::string(); }

// One sample buffer as mono float32 at 16 kHz; empty when it cannot be converted.
std::vector<float> to_mono_16k(CMSampleBufferRef buffer) API_AVAILABLE(macos(13.0)) {
  const CMItemCount frames = CMSampleBufferGetNumSamples(buffer);
  if (frames <= 0) return {};
  CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(buffer);
  const AudioStreamBasicDescription* asbd = CMAudioFormatDescriptionGetStreamBasicDescription(description);
  if (!asbd) return {};
  AVAudioFormat* source = [[AVAudioFormat alloc] initWithStreamDescription:asbd];
  AVAudioPCMBuffer* pcm = [[AVAudioPCMBuffer alloc] initWithPCMFormat:source frameCapacity:(AVAudioFrameCount)frames];
  if (!pcm) return {};
  if (CMSampleBufferCopyPCMDataIntoAudioBufferList(buffer, 0, (int32_t)frames, pcm.mutableAudioBufferList) != noErr)
    return {};
  pcm.frameLength = (AVAudioFrameCount)frames;
  if (source.sampleRate == 16000 && source.channelCount == 1 && pcm.floatChannelData) {
    return std::vector<float>(pcm.floatChannelData[0], pcm.floatChannelData[0] + frames);
  }
  AVAudioFormat* target = [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                                           sampleRate:16000
                                                             channels:1
                                                          interleaved:NO];
  AVAudioConverter* converter = [[AVAudioConverter alloc] initFromFormat:source toFormat:target];
  if (!converter) return {};
  const AVAudioFrameCount capacity = (AVAudioFrameCount)(frames * (16000.0 / source.sampleRate)) + 16;
  AVAudioPCMBuffer* out = [[AVAudioPCMBuffer alloc] initWithPCMFormat:target frameCapacity:capacity];
  __block BOOL fed = NO;
  NSError* error = nil;
  [converter convertToBuffer:out
                       error:&error
          withInputFromBlock:^AVAudioBuffer*(AVAudioPacketCount, AVAudioConverterInputStatus* status) {
            if (fed) {
              *status = AVAudioConverterInputStatus_NoDataNow;
              return nil;
            }
            fed = YES;
            *status = AVAudioConverterInputStatus_HaveData;
            return pcm;
          }];
  if (error || !out.floatChannelData) return {};
  return std::vector<float>(out.floatChannelData[0], out.floatChannelData[0] + out.frameLength);
}
}  // namespace

API_AVAILABLE(macos(13.0))
@interface DelvaNookAudioOutput : NSObject <SCStreamOutput>
@property(nonatomic) BlockHandler onBlock;
@end
@implementation DelvaNookAudioOutput
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)buffer ofType:(SCStreamOutputType)type {
  if (type != SCStreamOutputTypeAudio) return;
  try {
    auto block = to_mono_16k(buffer);
    if (!block.empty() && self.onBlock) self.onBlock(std::move(block));
  } catch (...) {
  }
}
@end

namespace delvanook {

namespace {

class ScreenCaptureKitApi final : public MacScreenCaptureApi {
 public:
  std::optional<std::string> unavailable_reason() override {
    if (@available(macOS 13.0, *)) {
      if (NSClassFromString(@"SCShareableContent")) return std::nullopt;
      return "the framework could not be loaded";
    }
    return "macOS 13 or later is needed";
  }

  Content shareable_content(std::chrono::milliseconds timeout) override {
    if (@available(macOS 13.0, *)) {
      dispatch_semaphore_t done = dispatch_semaphore_create(0);
      __block Content result;
      __block SCShareableContent* shared = nil;
      [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
        if (error) result.error = utf8(error.localizedDescription);
        shared = content;
        result.displays = content ? (int)content.displays.count : 0;
        dispatch_semaphore_signal(done);
      }];
      if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, timeout.count() * NSEC_PER_MSEC)) != 0)
        return Content{};
      result.answered = true;
      std::lock_guard lock(mutex_);
      content_ = shared;
      return result;
    }
    throw std::runtime_error("macOS 13 or later is needed");
  }

  std::optional<std::string> start_stream(BlockHandler on_block, std::chrono::milliseconds timeout) override {
    if (@available(macOS 13.0, *)) {
      std::lock_guard lock(mutex_);
      SCShareableContent* content = (SCShareableContent*)content_;
      if (!content || content.displays.count == 0) return "ScreenCaptureKit reported zero displays";
      SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:content.displays.firstObject
                                                    excludingApplications:@[]
                                                         exceptingWindows:@[]];
      SCStreamConfiguration* configuration = [SCStreamConfiguration new];
      configuration.capturesAudio = YES;
      configuration.excludesCurrentProcessAudio = YES;
      configuration.sampleRate = 16000;
      configuration.channelCount = 1;
      SCStream* stream = [[SCStream alloc] initWithFilter:filter configuration:configuration delegate:nil];
      DelvaNookAudioOutput* output = [DelvaNookAudioOutput new];
      output.onBlock = std::move(on_block);
      NSError* error = nil;
      if (![stream addStreamOutput:output
                              type:SCStreamOutputTypeAudio
                sampleHandlerQueue:dispatch_queue_create("delvanook.loopback", DISPATCH_QUEUE_SERIAL)
                             error:&error])
        return "SCStream addStreamOutput failed: " + utf8(error.localizedDescription);
      dispatch_semaphore_t started = dispatch_semaphore_create(0);
      __block NSError* start_error = nil;
      [stream startCaptureWithCompletionHandler:^(NSError* e) {
        start_error = e;
        dispatch_semaphore_signal(started);
      }];
      if (dispatch_semaphore_wait(started, dispatch_time(DISPATCH_TIME_NOW, timeout.count() * NSEC_PER_MSEC)) != 0)
        return "SCStream startCapture timed out";
      if (start_error) return "SCStream startCapture failed: " + utf8(start_error.localizedDescription);
      stream_ = stream;
      output_ = output;
      return std::nullopt;
    }
    return "macOS 13 or later is needed";
  }

  std::optional<std::string> stop_stream(std::chrono::milliseconds timeout) override {
    if (@available(macOS 13.0, *)) {
      std::lock_guard lock(mutex_);
      SCStream* stream = (SCStream*)stream_;
      if (!stream) return std::nullopt;
      dispatch_semaphore_t stopped = dispatch_semaphore_create(0);
      __block NSError* stop_error = nil;
      [stream stopCaptureWithCompletionHandler:^(NSError* e) {
        stop_error = e;
        dispatch_semaphore_signal(stopped);
      }];
      const bool timed_out =
          dispatch_semaphore_wait(stopped, dispatch_time(DISPATCH_TIME_NOW, timeout.count() * NSEC_PER_MSEC)) != 0;
      stream_ = nil;
      output_ = nil;
      if (timed_out) return "stop timed out";
      if (stop_error) return utf8(stop_error.localizedDescription);
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  id content_ = nil;
  id stream_ = nil;
  id output_ = nil;
};

}  // namespace

std::shared_ptr<MacScreenCaptureApi> make_system_mac_screen_capture() { return std::make_shared<ScreenCaptureKitApi>(); }

}  // namespace delvanook
