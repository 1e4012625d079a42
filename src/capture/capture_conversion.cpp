#include <bit>
#include <cmath>
#include <limits>

#include "capture/capture.h"
#include "platform/pcm_view.h"

namespace kavren {

static_assert(std::endian::native == std::endian::little,
              "samples are appended as they lie in memory; WAV is little-endian");

namespace {

// Output frames one input buffer may produce: its share of the rate change plus what the
// converter may release from earlier buffers.
std::optional<std::uint32_t> outputCapacity(double inputRate, std::uint32_t inputFrames) {
  const double capacity = SAMPLE_RATE / inputRate * static_cast<double>(inputFrames) + 64.0;
  if (!std::isfinite(capacity) || capacity < 0 ||
      capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(capacity);
}

}  // namespace

std::span<std::int16_t> Capture::outputSpace(std::uint32_t frames) {
  if (output_.size() < frames) output_.resize(frames);
  return {output_.data(), frames};
}

void Capture::didOutputSampleBuffer(Stream& /*stream*/, const SampleBuffer& buffer,
                                    OutputType type) {
  if (type != OutputType::Audio || !buffer.isValid() || closed_) return;
  ++buffersIn_;

  const std::optional<AudioBufferList> data = buffer.borrowAudioBufferList();
  if (!data) return;
  const std::optional<AudioFormat> format = buffer.formatDescription();
  if (!format) return;
  const std::optional<PcmView> view = makePcmView(*format, *data);
  if (!view) return;

  if (!converter_ || converterInFormat_ != view->format) {
    // What the old converter still holds belongs before the new format's first sample.
    drainConverter();
    if (closed_) return;
    converter_ = service_.makeConverter(view->format, kRecordingFormat);
    converterInFormat_ = view->format;
    inputRate_ = view->format.sampleRate;
    converterStartedAt_ = samplesOut_;
    converterFramesIn_ = 0;
  }
  if (!converter_) return;

  const std::optional<std::uint32_t> capacity =
      outputCapacity(view->format.sampleRate, view->frameLength);
  if (!capacity) return;
  const std::span<std::int16_t> out = outputSpace(*capacity);
  const Result<std::uint32_t> converted = converter_->convert(*view, out);
  if (!converted) return;
  // Taken in whole, even when the filter gives nothing out yet: its frames come out later.
  converterFramesIn_ += view->frameLength;
  if (converted.value() == 0) return;

  ++buffersConverted_;
  record(out.first(converted.value()));
}

void Capture::record(std::span<const std::int16_t> samples) {
  const auto bytes = std::as_bytes(samples);
  const WavFile::AppendResult result =
      wav_->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // The file's own count, not ours: a torn write or the size limit keeps part of a batch, and
  // the host maps "samples" onto positions in the file.
  samplesOut_ = static_cast<std::int64_t>(wav_->dataBytes() / 2);
  switch (result) {
    case WavFile::AppendResult::Written:
      break;
    case WavFile::AppendResult::Finished:
      return;  // the stop finished the file first; nothing more is recorded
    case WavFile::AppendResult::Failed:
      fail("Cannot write output file");
      return;
    case WavFile::AppendResult::LimitReached:
      fail("Output file reached the WAV size limit");
      return;
  }

  if (const std::optional<double> level = meter_.add(samples, hooks_.now())) {
    hooks_.emit({{"event", "level"}, {"rms", *level}, {"samples", samplesOut_}});
    meter_.reported(hooks_.now());
  }
  if (lossOpenedAt_) reportLossIfDue();
}

std::int64_t Capture::receivedEnd(std::uint64_t framesAhead) const {
  // Counted from the converter's start in input frames and rounded once, so that the frames
  // still to come land where their buffers will.
  const bool converting = converter_ && converterInFormat_ && converterInFormat_->sampleRate > 0;
  const std::int64_t from = converting ? converterStartedAt_ : samplesOut_;
  const double frames =
      static_cast<double>(converting ? converterFramesIn_ : 0) + static_cast<double>(framesAhead);
  const double rate = converting ? converterInFormat_->sampleRate : inputRate_;
  if (frames == 0 || rate <= 0) return from;
  return from + std::llround(frames * SAMPLE_RATE / rate);
}

void Capture::drainConverter() {
  if (!converter_) return;
  const std::span<std::int16_t> out = outputSpace(static_cast<std::uint32_t>(output_.size()));
  for (;;) {
    const Result<std::uint32_t> drained = converter_->drain(out);
    if (!drained || drained.value() == 0) break;
    record(out.first(drained.value()));
    if (closed_) return;
  }
  converter_.reset();
  converterInFormat_.reset();
}

void Capture::fail(const std::string& message) {
  // A recording that can no longer be written is a failure, not a success: the host must not
  // believe it has the whole meeting.
  closed_ = true;
  endDeviceEvents();
  hooks_.emit(
      {{"event", "error"}, {"code", "io"}, {"message", message}, {"detail", wav_->failure()}});
  wav_->finish();
  hooks_.exit(1);
}

}  // namespace kavren
