// The boundary between the portable recorder and the operating system's audio services.
//
// Everything above this header is portable C++ and is tested on every machine; everything
// below it (src/platform/linux, src/platform/mac, tests/sim) is a backend that only
// translates. Keep logic out of the backends: if a rule can be written in terms of these
// types, it belongs in the core.
//
// Rules for every call declared here:
// - Failure is a value (an Error with a human-readable description), never an exception.
// - Callbacks may arrive on any thread unless stated otherwise; a callback may not call back
//   into the object that invoked it while that call is still running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio_format.h"

namespace kavren {

class SerialQueue;

// What a failure means to the host, set by the backend from the platform's own error code
// (never from its wording, which may be localised).
enum class ErrorKind : std::uint8_t {
  Other,
  PermissionDenied,  // the user or the system refused access to the audio
  NothingToCapture,  // no display (macOS) or no output device (Linux) to record
};

// A platform failure. `description` is shown to the host unchanged. The start classification
// reads `kind` first and the description's words ("declin" / "permi") only for a failure the
// backend could not classify, so backends must put the platform's own human-readable reason
// there.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;
  ErrorKind kind = ErrorKind::Other;
};

// A value or an Error. Small on purpose: C++20 has no std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// One contiguous block of borrowed audio: all channels interleaved, or one channel of a
// non-interleaved stream. `data` is not owned.
struct AudioBuffer {
  const void* data = nullptr;
  std::uint32_t byteSize = 0;
  std::uint32_t channelCount = 0;
};

using AudioBufferList = std::span<const AudioBuffer>;

// A checked, zero-copy view of delivered PCM audio: `buffers` agree with `format` and each
// holds exactly `frameLength` frames. Built by makePcmView (src/platform/pcm_view.h).
struct PcmView {
  AudioFormat format;
  AudioBufferList buffers;
  std::uint32_t frameLength = 0;
};

// One buffer delivered by a stream. It is lent to StreamOutput::didOutputSampleBuffer for the
// duration of that call only; nothing it returns may be kept after the call returns.
class SampleBuffer {
 public:
  // False for buffers the platform marks as unusable.
  virtual bool isValid() const = 0;
  // The stream description of the audio, or nothing when the buffer carries none (or carries
  // one that is not linear PCM in a layout AudioFormat can describe).
  virtual std::optional<AudioFormat> formatDescription() const = 0;
  // Lends the audio data without copying, valid until the callback returns; nothing if the
  // platform cannot lend it.
  virtual std::optional<AudioBufferList> borrowAudioBufferList() const = 0;
  // When the buffer's first frame was captured, on the stream's own clock (any origin, steady
  // within one stream), or nothing when the platform gives no time. Cheap; does not block.
  virtual std::optional<std::chrono::nanoseconds> presentationTime() const { return std::nullopt; }

 protected:
  ~SampleBuffer() = default;
};

// Converts one input format to one output format, keeping its filter state from call to call.
// Used only on the capture object's audio queue; not thread-safe.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Consumes all of `input` (fed exactly once) and writes at most out.size() frames; returns
  // how many. Frames the filter holds back come out of later calls or of drain().
  virtual Result<std::uint32_t> convert(const PcmView& input, std::span<std::int16_t> out) = 0;
  // End of stream: writes at most out.size() of the frames the filter still holds; returns how
  // many, 0 once nothing is left. Call until it returns 0. convert() is not called afterwards.
  virtual Result<std::uint32_t> drain(std::span<std::int16_t> out) = 0;
};

// Values as the platform numbers them (ScreenCaptureKit's SCStreamOutputType).
enum class OutputType : int { Screen = 0, Audio = 1, Microphone = 2 };

// Something the service can capture: a display on macOS, an output device on Linux.
struct CaptureTarget {
  std::string id;
  std::string name;
};

struct ShareableContent {
  std::vector<CaptureTarget> displays;  // the default one first
  // The id of the one the system names as its default; empty when it names none of them.
  std::string defaultId;
};

struct StreamConfiguration {
  bool capturesAudio = true;
  bool excludesCurrentProcessAudio = true;
  int sampleRate = 48000;
  int channelCount = 2;
  // Whether the stream goes where the system's default goes (the default output on Linux, the
  // main display on macOS) or stays on the target it was made for, whatever becomes the default.
  bool followsDefault = true;
  // The picture macOS insists on attaching to every stream; nothing ever reads it.
  int width = 2;
  int height = 2;
  std::chrono::seconds minimumFrameInterval{1};
};

class Stream;

// Receives the audio of a stream. Called on the SerialQueue given to addStreamOutput, one call
// at a time; may block briefly (it converts and writes to disk) but never waits on the stream.
class StreamOutput {
 public:
  virtual void didOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer,
                                     OutputType type) = 0;

 protected:
  ~StreamOutput() = default;
};

// Told what happens to a running stream besides its audio.
class StreamDelegate {
 public:
  // The stream died on its own. Called once at most, on a service thread, and never for a
  // stream whose stopCapture has been called. May end the process.
  virtual void didStopWithError(Stream& stream, const Error& error) = 0;
  // The stream now records another device (it followed the default output to it), or nothing
  // at all when `device` is empty (no output is left; silence is delivered meanwhile, so the
  // file keeps wall-clock time). On a service thread; must not block or call into the stream.
  // Called between deliveries, as soon as the backend knows where the change falls: the new
  // device's audio begins `framesAhead` frames after the last buffer handed over so far, so
  // that the receiver can tell where in its audio it happened without waiting for those
  // frames. They are the old device's, still to be delivered, in the format of the buffers
  // delivered now (before the first buffer, at the configuration's sample rate); 0: the next
  // buffer is the new device's.
  virtual void didChangeDevice(Stream& stream, const CaptureTarget& device,
                               std::uint64_t framesAhead) {
    (void)stream;
    (void)device;
    (void)framesAhead;
  }
  // The platform dropped `lost` of audio (the server's buffer overflowed while nobody read
  // it). Silence of that length has already been delivered in its place. On a service
  // thread; must not block or call into the stream.
  virtual void didLoseAudio(Stream& stream, std::chrono::nanoseconds lost) {
    (void)stream;
    (void)lost;
  }
  // The user ended the capture with the system's own control (macOS's screen-sharing menu):
  // the recording ends as a requested stop does. Called once at most, instead of
  // didStopWithError, on a service thread, and never for a stream whose stopCapture has been
  // called. Must not block or call into the stream.
  virtual void didStopByUser(Stream& stream) { (void)stream; }
  // The stream had no source for `lasted` (it went away or froze, and a new stream now runs),
  // for the reason `why`. Silence for the time in between goes into the file ahead of the new
  // stream's first audio. On a service thread; must not block or call into the stream.
  virtual void didInterrupt(Stream& stream, std::chrono::nanoseconds lasted, const Error& why) {
    (void)stream;
    (void)lasted;
    (void)why;
  }

 protected:
  ~StreamDelegate() = default;
};

// nullopt on success.
using Completion = std::function<void(std::optional<Error>)>;

// A capture stream. The output, the delegate and the queue must outlive the stream. Safe to
// call from any thread, one call at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Delivers buffers of `type` to `output` on `queue`. Called before startCapture.
  [[nodiscard]] virtual std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                                             SerialQueue& queue) = 0;
  // Completion runs once, on any thread, when the stream runs or has failed to start.
  virtual void startCapture(Completion completion) = 0;
  // Completion runs once, on any thread, when delivery has ended. It may come late or never;
  // the caller bounds its wait, so a completion after the caller stopped waiting (or after
  // the stream object is gone) must be harmless. Stopping also ends delegate callbacks.
  virtual void stopCapture(Completion completion) = 0;
};

// Why a recording that runs has produced nothing audible yet, as the core's heartbeat sees it.
enum class NoAudio : std::uint8_t {
  NoBuffers,      // the stream delivers nothing at all
  NoneConverted,  // buffers arrive, but no sample came out of conversion
  OnlySilence,    // audio converts, and every sample so far is exactly zero
};

// The platform's capture and conversion services. One per process; outlives every stream.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // What can be captured. Completion runs once, on any thread; it may take long (a permission
  // prompt on macOS).
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   std::function<void(Result<ShareableContent>)> completion) = 0;
  virtual std::shared_ptr<Stream> makeStream(const CaptureTarget& target,
                                             const StreamConfiguration& configuration,
                                             StreamDelegate& delegate) = 0;
  // What the start reports when getShareableContent lists nothing to capture.
  virtual std::string noTargetDescription() const { return "No display found"; }
  // What the start reports when the host asked for a target by an id the content lacks.
  virtual std::string unknownTargetDescription(const std::string& id) const {
    return "No display with the id \"" + id + "\" (--list-devices lists them)";
  }
  // Whether a stream can be made and started for the empty target when nothing is listed: it
  // records silence until something to capture appears, then that.
  virtual bool startsWithoutTarget() const { return false; }
  // The text of the "noaudio" warning: what the user can do about `situation` on this
  // platform. `target` is what is being recorded (its name is empty when nothing is left to
  // record). Called on the capture object's audio queue; must not block.
  virtual std::string noAudioMessage(NoAudio situation, const CaptureTarget& target) const = 0;
  // A converter for the pair, or nullptr when the platform refuses it.
  virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input,
                                                        const AudioFormat& output) = 0;
};

// The backend this build was made with (Linux: libpulse + libsoxr; macOS: ScreenCaptureKit +
// AVFAudio). Called once, on the main thread, before any other call into the platform.
std::unique_ptr<CaptureService> makeSystemCaptureService();

// The platform's converter for the pair, as the system capture service would make it, or
// nullptr when the platform refuses it. Needs no capture service, so that a scripted service
// can convert with the real thing.
std::unique_ptr<AudioConverter> makeSystemConverter(const AudioFormat& input,
                                                    const AudioFormat& output);

// Parks the calling (main) thread for the life of the process; on macOS it runs the main run
// loop, which the system frameworks expect.
[[noreturn]] void parkMainThread();

}  // namespace kavren
