// The capture service on ScreenCaptureKit: displays as capture targets, one SCStream per Stream,
// audio handed to the core's SerialQueue as CoreMedia sample buffers.
#import <CoreGraphics/CoreGraphics.h>
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <IOKit/pwr_mgt/IOPMLib.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/capture_rules.h"
#include "platform/mac/mac_support.h"
#include "platform/mac/stream_description.h"
#include "platform/restarting_stream.h"
#include "platform/serial_queue.h"
#include "platform/stop_gate.h"
#include "platform/system_audio.h"
#include "platform/thread_annotations.h"

static_assert(kavren::mac::kFormatLinearPcm == kAudioFormatLinearPCM);
static_assert(kavren::mac::kFlagIsFloat == kAudioFormatFlagIsFloat);
static_assert(kavren::mac::kFlagIsBigEndian == kAudioFormatFlagIsBigEndian);
static_assert(kavren::mac::kFlagIsSignedInteger == kAudioFormatFlagIsSignedInteger);
static_assert(kavren::mac::kFlagIsNonInterleaved == kAudioFormatFlagIsNonInterleaved);
static_assert(kavren::mac::kFlagsSampleFractionMask == kLinearPCMFormatFlagsSampleFractionMask);
static_assert(static_cast<NSInteger>(kavren::OutputType::Screen) == SCStreamOutputTypeScreen);
static_assert(static_cast<NSInteger>(kavren::OutputType::Audio) == SCStreamOutputTypeAudio);
static_assert(kavren::mac::kStreamErrorUserDeclined == SCStreamErrorUserDeclined);
static_assert(kavren::mac::kStreamErrorNoDisplayList == SCStreamErrorNoDisplayList);
static_assert(kavren::mac::kStreamErrorNoCaptureSource == SCStreamErrorNoCaptureSource);
static_assert(kavren::mac::kStreamErrorUserStopped == SCStreamErrorUserStopped);
static_assert(kavren::mac::kStreamErrorConnectionInterrupted ==
              SCStreamErrorFailedApplicationConnectionInterrupted);

namespace kavren::mac {
class ScreenCaptureStream;
}  // namespace kavren::mac

// ScreenCaptureKit talks to Objective-C objects; this one passes everything on to the C++
// stream. It holds the stream weakly: callbacks that arrive after the stream is gone are dropped.
@interface KavrenStreamProxy : NSObject <SCStreamOutput, SCStreamDelegate>
- (instancetype)initWithStream:(std::weak_ptr<kavren::mac::ScreenCaptureStream>)stream;
@end

namespace kavren::mac {

namespace {

// Owns one retain of a CoreFoundation object.
template <class Ref>
class CFHolder {
 public:
  CFHolder() = default;
  ~CFHolder() { reset(); }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;

  void reset(Ref _Nullable ref = nullptr) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }

 private:
  Ref _Nullable ref_ = nullptr;
};

std::optional<StreamDescription> streamDescriptionOf(CMSampleBufferRef _Nonnull buffer) {
  CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(buffer);
  if (description == nullptr) return std::nullopt;
  const AudioStreamBasicDescription* asbd =
      CMAudioFormatDescriptionGetStreamBasicDescription(description);
  if (asbd == nullptr) return std::nullopt;
  return StreamDescription{
      .sampleRate = asbd->mSampleRate,
      .formatId = asbd->mFormatID,
      .formatFlags = asbd->mFormatFlags,
      .bytesPerPacket = asbd->mBytesPerPacket,
      .framesPerPacket = asbd->mFramesPerPacket,
      .bytesPerFrame = asbd->mBytesPerFrame,
      .channelsPerFrame = asbd->mChannelsPerFrame,
      .bitsPerChannel = asbd->mBitsPerChannel,
  };
}

// The format of the last buffer that arrived, for the "noaudio" text when none converts.
class ArrivedFormat {
 public:
  void note(const std::optional<StreamDescription>& description) {
    const MutexLock lock(mutex_);
    last_ = description;
  }
  std::optional<StreamDescription> last() {
    const MutexLock lock(mutex_);
    return last_;
  }

 private:
  Mutex mutex_;
  std::optional<StreamDescription> last_ GUARDED_BY(mutex_);
};

// Keeps the Mac from sleeping for lack of user activity while it records, as media recorders
// do; the display may still sleep. A failed request only means the system may sleep anyway.
class IdleSleepAssertion {
 public:
  ~IdleSleepAssertion() { release(); }

  void hold() {
    const MutexLock lock(mutex_);
    if (held_) return;
    held_ = IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep,
                                        kIOPMAssertionLevelOn, CFSTR("Recording system audio"),
                                        &id_) == kIOReturnSuccess;
  }
  void release() {
    const MutexLock lock(mutex_);
    if (!held_) return;
    IOPMAssertionRelease(id_);
    held_ = false;
  }

 private:
  Mutex mutex_;
  IOPMAssertionID id_ GUARDED_BY(mutex_) = 0;
  bool held_ GUARDED_BY(mutex_) = false;
};

// A delivered CMSampleBuffer, lent to the core for one callback.
class BorrowedSampleBuffer final : public SampleBuffer {
 public:
  explicit BorrowedSampleBuffer(CMSampleBufferRef _Nonnull buffer) : buffer_(buffer) {}

  bool isValid() const override { return CMSampleBufferIsValid(buffer_); }

  std::optional<AudioFormat> formatDescription() const override {
    const std::optional<StreamDescription> description = streamDescriptionOf(buffer_);
    if (!description) return std::nullopt;
    return audioFormatFrom(*description);
  }

  std::optional<std::chrono::nanoseconds> presentationTime() const override {
    const CMTime time = CMSampleBufferGetPresentationTimeStamp(buffer_);
    constexpr CMTimeFlags kNotANumber =
        kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite;
    if ((time.flags & kCMTimeFlags_Valid) == 0 || (time.flags & kNotANumber) != 0) {
      return std::nullopt;
    }
    return nanosecondsFrom(time.value, time.timescale);
  }

  std::optional<AudioBufferList> borrowAudioBufferList() const override {
    blockBuffer_.reset();
    CMBlockBufferRef block = nullptr;
    // A list needing more room than the storage fails here (kCMSampleBufferError_ArrayTooSmall).
    const OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
        buffer_, nullptr, list_.get(), list_.kByteSize, nullptr, nullptr, 0, &block);
    // The block buffer owns the memory the list points into; it must live until the callback
    // returns, so it is released by the next borrow or by this object's destruction.
    blockBuffer_.reset(block);
    if (status != noErr) return std::nullopt;

    const ::AudioBufferList* list = list_.get();
    if (list->mNumberBuffers > buffers_.size()) return std::nullopt;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
      const ::AudioBuffer& buffer = list->mBuffers[i];
      buffers_[i] = kavren::AudioBuffer{buffer.mData, buffer.mDataByteSize, buffer.mNumberChannels};
    }
    return AudioBufferList(buffers_.data(), list->mNumberBuffers);
  }

 private:
  CMSampleBufferRef _Nonnull buffer_;
  mutable AudioBufferListStorage<kMaxAudioBuffers> list_;
  mutable std::array<kavren::AudioBuffer, kMaxAudioBuffers> buffers_{};
  mutable CFHolder<CMBlockBufferRef> blockBuffer_;
};

std::optional<Error> optionalErrorFrom(NSError* _Nullable error) {
  if (error == nil) return std::nullopt;
  return errorFrom(error);
}

Error displayUnavailable(const CaptureTarget& target) {
  return Error{kErrorDomain, kDisplayUnavailable,
               describeWithCode("Display " + target.id + " is not among the shareable content",
                                kErrorDomain, kDisplayUnavailable),
               errorKindFor(ErrorSource::Backend, kDisplayUnavailable)};
}

}  // namespace

class ScreenCaptureStream final : public Stream,
                                  public std::enable_shared_from_this<ScreenCaptureStream> {
 public:
  // Use make(): the proxy needs a weak reference to the finished object.
  ScreenCaptureStream(StreamDelegate& delegate, std::shared_ptr<ArrivedFormat> arrived,
                      std::optional<Error> unavailable)
      : delegate_(delegate), arrived_(std::move(arrived)), unavailable_(std::move(unavailable)) {}

  static std::shared_ptr<ScreenCaptureStream> make(SCDisplay* _Nullable display,
                                                   const CaptureTarget& target,
                                                   const StreamConfiguration& configuration,
                                                   StreamDelegate& delegate,
                                                   const std::shared_ptr<ArrivedFormat>& arrived) {
    if (display == nil) {
      // The boundary has no way to refuse a stream here; the failure surfaces at the first call
      // the start makes, with a description the host can show.
      return std::make_shared<ScreenCaptureStream>(delegate, arrived, displayUnavailable(target));
    }
    auto stream = std::make_shared<ScreenCaptureStream>(delegate, arrived, std::nullopt);
    if (std::optional<Error> error = stream->open(display, configuration)) {
      return std::make_shared<ScreenCaptureStream>(delegate, arrived, std::move(error));
    }
    return stream;
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                       SerialQueue& queue) override {
    if (unavailable_) return unavailable_;
    const auto index = static_cast<std::size_t>(type);
    if (index >= kRouteCount) {
      return Error{
          kErrorDomain, kOutputTypeUnsupported,
          describeWithCode("Unsupported stream output type", kErrorDomain, kOutputTypeUnsupported)};
    }
    setRoute(index, Route{&output, &queue});
    NSError* error = nil;
    BOOL added = NO;
    @try {
      added = [stream_ addStreamOutput:proxy_
                                  type:static_cast<SCStreamOutputType>(type)
                    sampleHandlerQueue:sampleQueue_
                                 error:&error];
    } @catch (NSException* exception) {
      setRoute(index, Route{});
      return errorFrom(exception);
    }
    if (!added) {
      setRoute(index, Route{});
      return errorFrom(error);
    }
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    if (unavailable_) {
      completion(unavailable_);
      return;
    }
    @try {
      [stream_ startCaptureWithCompletionHandler:^(NSError* _Nullable error) {
        completion(optionalErrorFrom(error));
      }];
    } @catch (NSException* exception) {
      completion(errorFrom(exception));
    }
  }

  void stopCapture(Completion completion) override {
    stopGate_.stop();
    if (unavailable_) {
      completion(std::nullopt);  // never started, so delivery has ended
      return;
    }
    // The handler captures only the completion: it may run after this object is gone.
    @try {
      [stream_ stopCaptureWithCompletionHandler:^(NSError* _Nullable error) {
        completion(optionalErrorFrom(error));
      }];
    } @catch (NSException* exception) {
      completion(errorFrom(exception));
    }
  }

  // On the stream's dispatch queue.
  void deliver(CMSampleBufferRef _Nonnull sampleBuffer, SCStreamOutputType type) {
    const auto index = static_cast<std::size_t>(type);
    if (index >= kRouteCount) return;
    const Route route = routeAt(index);
    if (route.output == nullptr) return;
    if (type == SCStreamOutputTypeAudio) arrived_->note(streamDescriptionOf(sampleBuffer));
    BorrowedSampleBuffer buffer(sampleBuffer);
    // Waiting keeps the sample buffer alive for the whole callback and orders it with the
    // core's heartbeats on the same queue.
    route.queue->sync(
        [&] { route.output->didOutputSampleBuffer(*this, buffer, static_cast<OutputType>(type)); });
  }

  // On a ScreenCaptureKit thread.
  void failed(NSError* _Nullable error) {
    if (stopGate_.claimFailureReport()) delegate_.didStopWithError(*this, errorFrom(error));
  }

 private:
  struct Route {
    StreamOutput* output = nullptr;
    SerialQueue* queue = nullptr;
  };

  std::optional<Error> open(SCDisplay* _Nonnull display, const StreamConfiguration& configuration) {
    @try {
      SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display
                                                   excludingApplications:@[]
                                                        exceptingWindows:@[]];
      SCStreamConfiguration* settings = [[SCStreamConfiguration alloc] init];
      settings.capturesAudio = configuration.capturesAudio;
      settings.excludesCurrentProcessAudio = configuration.excludesCurrentProcessAudio;
      settings.sampleRate = configuration.sampleRate;
      settings.channelCount = configuration.channelCount;
      settings.width = static_cast<size_t>(configuration.width);
      settings.height = static_cast<size_t>(configuration.height);
      settings.minimumFrameInterval = CMTimeMake(configuration.minimumFrameInterval.count(), 1);

      proxy_ = [[KavrenStreamProxy alloc] initWithStream:weak_from_this()];
      sampleQueue_ = dispatch_queue_create("kavren.audio", DISPATCH_QUEUE_SERIAL);
      stream_ = [[SCStream alloc] initWithFilter:filter configuration:settings delegate:proxy_];
    } @catch (NSException* exception) {
      return errorFrom(exception);
    }
    return std::nullopt;
  }

  void setRoute(std::size_t index, Route route) {
    const MutexLock lock(routesMutex_);
    routes_[index] = route;
  }
  Route routeAt(std::size_t index) {
    const MutexLock lock(routesMutex_);
    return routes_[index];
  }

  StreamDelegate& delegate_;
  const std::shared_ptr<ArrivedFormat> arrived_;
  // Set when no SCStream could be made; every call reports it.
  const std::optional<Error> unavailable_;
  // The stream keeps its delegate and outputs weakly; this keeps the proxy alive.
  KavrenStreamProxy* _Nullable proxy_ = nil;
  dispatch_queue_t _Nullable sampleQueue_ = nil;
  SCStream* _Nullable stream_ = nil;
  Mutex routesMutex_;
  // Indexed by SCStreamOutputType.
  static constexpr std::size_t kRouteCount = 3;
  std::array<Route, kRouteCount> routes_ GUARDED_BY(routesMutex_){};
  StopGate stopGate_;
};

namespace {

// The SCDisplay objects of the last shareable content, which makeStream needs to build a filter.
// Shared with the completion handler, which may run after the service is gone.
class DisplayRegistry {
 public:
  void remember(NSArray<SCDisplay*>* _Nonnull displays) {
    const MutexLock lock(mutex_);
    displays_ = displays;
  }
  SCDisplay* _Nullable find(const std::string& id) {
    const MutexLock lock(mutex_);
    for (SCDisplay* display in displays_) {
      if (targetId(display.displayID) == id) return display;
    }
    return nil;
  }
  static std::string targetId(CGDirectDisplayID display) { return std::to_string(display); }

 private:
  Mutex mutex_;
  NSArray<SCDisplay*>* _Nullable displays_ GUARDED_BY(mutex_) = nil;
};

class ScreenCaptureService final : public CaptureService {
 public:
  // On the main thread, before any ScreenCaptureKit call. ScreenCaptureKit expects the process
  // to be connected to the window server, as every application is through AppKit; a
  // command-line tool is not until it makes its first CoreGraphics display call, and without
  // the connection the framework can abort the process. Asking for the main display connects.
  ScreenCaptureService() { (void)CGMainDisplayID(); }

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override {
    std::shared_ptr<DisplayRegistry> registry = registry_;
    @try {
      [SCShareableContent
          getShareableContentExcludingDesktopWindows:excludingDesktopWindows
                                 onScreenWindowsOnly:onScreenWindowsOnly
                                   completionHandler:^(SCShareableContent* _Nullable content,
                                                       NSError* _Nullable error) {
                                     if (content == nil) {
                                       completion(errorFrom(error));
                                       return;
                                     }
                                     completion(
                                         describe(content.displays, CGMainDisplayID(), *registry));
                                   }];
    } @catch (NSException* exception) {
      completion(errorFrom(exception));
    }
  }

  // Each SCStream runs inside a restarting stream: the user's stop, a display that went away
  // and a frozen stream are dealt with there, in portable code.
  std::shared_ptr<Stream> makeStream(const CaptureTarget& target,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    RestartingStreamParts parts{
        *this,
        [registry = registry_, arrived = arrived_, configuration](
            const CaptureTarget& on, StreamDelegate& reportTo) -> std::shared_ptr<Stream> {
          return ScreenCaptureStream::make(registry->find(on.id), on, configuration, reportTo,
                                           arrived);
        },
        [](const Error& error) {
          return streamEndFor(
              isScreenCaptureKitError(error) ? ErrorSource::ScreenCaptureKit : ErrorSource::Other,
              error.code);
        },
        [awake = awake_](bool recording) {
          if (recording) {
            awake->hold();
          } else {
            awake->release();
          }
        },
        configuration.followsDefault,
    };
    return RestartingStream::make(std::move(parts), target, delegate);
  }

  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                const AudioFormat& output) override {
    return makeAvAudioConverter(input, output);
  }

  // On macOS nearly every silent recording is a permission that covers the screen but not
  // system audio; the display itself does not change the advice, so it is not named.
  std::string noAudioMessage(NoAudio situation, const CaptureTarget& /*target*/) const override {
    switch (situation) {
      case NoAudio::NoBuffers:
        return "No system-audio buffers are arriving. The Screen & System Audio Recording "
               "permission is likely granted for the screen only. Re-enable it including system "
               "audio, then quit and reopen Ondalo.";
      case NoAudio::NoneConverted:
        return noConversionMessage(arrived_->last());
      case NoAudio::OnlySilence:
        return "System audio is pure silence so far. If sound IS playing right now, the Screen & "
               "System Audio Recording permission may be set to screen-only. Re-enable it "
               "including audio, then quit and reopen Ondalo.";
    }
    return {};
  }

 private:
  // The main display first: the start records the first target, and the content lists the
  // displays in no documented order.
  static ShareableContent describe(NSArray<SCDisplay*>* _Nonnull displays,
                                   CGDirectDisplayID mainDisplay, DisplayRegistry& registry) {
    registry.remember(displays);
    std::vector<std::uint32_t> ids;
    for (SCDisplay* display in displays) ids.push_back(display.displayID);
    ShareableContent content;
    const auto target = [](std::uint32_t display) {
      std::string id = DisplayRegistry::targetId(display);
      // SCDisplay carries no name of its own.
      return CaptureTarget{id, "Display " + id};
    };
    if (ids.empty()) return content;
    const std::size_t main = mainDisplayIndex(ids, mainDisplay);
    content.displays.push_back(target(ids[main]));
    // The main display is the one the system names; the fallback to the first listed is ours.
    if (ids[main] == mainDisplay) content.defaultId = content.displays.front().id;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != main) content.displays.push_back(target(ids[i]));
    }
    return content;
  }

  std::shared_ptr<DisplayRegistry> registry_ = std::make_shared<DisplayRegistry>();
  std::shared_ptr<ArrivedFormat> arrived_ = std::make_shared<ArrivedFormat>();
  std::shared_ptr<IdleSleepAssertion> awake_ = std::make_shared<IdleSleepAssertion>();
};

}  // namespace

}  // namespace kavren::mac

@implementation KavrenStreamProxy {
  std::weak_ptr<kavren::mac::ScreenCaptureStream> _stream;
}

- (instancetype)initWithStream:(std::weak_ptr<kavren::mac::ScreenCaptureStream>)stream {
  self = [super init];
  if (self != nil) _stream = std::move(stream);
  return self;
}

- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  if (auto owner = _stream.lock()) owner->deliver(sampleBuffer, type);
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  if (auto owner = _stream.lock()) owner->failed(error);
}

@end

namespace kavren {

std::unique_ptr<CaptureService> makeSystemCaptureService() {
  return std::make_unique<mac::ScreenCaptureService>();
}

std::unique_ptr<AudioConverter> makeSystemConverter(const AudioFormat& input,
                                                    const AudioFormat& output) {
  return mac::makeAvAudioConverter(input, output);
}

}  // namespace kavren
