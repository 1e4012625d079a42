#include "platform/mac/stream_description.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace kavren::mac {
namespace {

constexpr std::uint32_t kPacked = 1U << 3;        // kAudioFormatFlagIsPacked
constexpr std::uint32_t kNonMixable = 1U << 6;    // kAudioFormatFlagIsNonMixable
constexpr std::uint32_t kFormatAac = 0x61616320;  // 'aac '
constexpr std::uint32_t kFloat = kFlagIsFloat | kPacked;
constexpr std::uint32_t kSigned = kFlagIsSignedInteger | kPacked;

// Each channel laid out as CoreAudio describes it: bytes per frame count one buffer's frame.
StreamDescription pcm(std::uint32_t flags, std::uint32_t bits, std::uint32_t channels,
                      double rate = 48000) {
  const bool interleaved = (flags & kFlagIsNonInterleaved) == 0;
  const std::uint32_t frameBytes = bits / 8 * (interleaved ? channels : 1);
  return StreamDescription{.sampleRate = rate,
                           .formatId = kFormatLinearPcm,
                           .formatFlags = flags,
                           .bytesPerPacket = frameBytes,
                           .framesPerPacket = 1,
                           .bytesPerFrame = frameBytes,
                           .channelsPerFrame = channels,
                           .bitsPerChannel = bits};
}

StreamDescription with(StreamDescription description, void (*change)(StreamDescription&)) {
  change(description);
  return description;
}

std::string describe(const std::optional<AudioFormat>& format) {
  if (!format) return "nothing";
  constexpr const char* kTypes[] = {"Int16", "Int32", "Float32", "Float64"};
  return std::to_string(format->sampleRate) + " Hz, " + std::to_string(format->channelCount) +
         " ch, " + kTypes[static_cast<int>(format->sampleType)] +
         (format->interleaved ? ", interleaved" : ", non-interleaved");
}

struct Case {
  std::string name;
  StreamDescription description;
  std::optional<AudioFormat> expected;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class AudioFormatFromTest : public testing::TestWithParam<Case> {};

TEST_P(AudioFormatFromTest, MapsLayoutsAudioFormatCanReadAndRefusesTheRest) {
  const Case& c = GetParam();
  const std::optional<AudioFormat> actual = audioFormatFrom(c.description);
  EXPECT_EQ(actual, c.expected) << describe(actual) << " instead of " << describe(c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AudioFormatFromTest,
    testing::Values(
        // What ScreenCaptureKit is asked for, as it delivers it: one float buffer per channel.
        Case{"Float32NonInterleavedStereo", pcm(kFloat | kFlagIsNonInterleaved, 32, 2),
             AudioFormat{48000, 2, SampleType::Float32, false}},
        Case{"Float32InterleavedStereo", pcm(kFloat, 32, 2),
             AudioFormat{48000, 2, SampleType::Float32, true}},
        Case{"Float64Mono", pcm(kFloat, 64, 1, 44100),
             AudioFormat{44100, 1, SampleType::Float64, true}},
        Case{"Int16Interleaved", pcm(kSigned, 16, 2, 16000),
             AudioFormat{16000, 2, SampleType::Int16, true}},
        Case{"Int32NonInterleaved", pcm(kSigned | kFlagIsNonInterleaved, 32, 6),
             AudioFormat{48000, 6, SampleType::Int32, false}},
        // Says how the audio may be mixed, not how its bytes are laid out.
        Case{"NonMixableIgnored", pcm(kFloat | kFlagIsNonInterleaved | kNonMixable, 32, 2),
             AudioFormat{48000, 2, SampleType::Float32, false}},
        // Packed or not only matters when samples do not fill their container.
        Case{"UnpackedButFullContainers", pcm(kFlagIsFloat, 32, 2),
             AudioFormat{48000, 2, SampleType::Float32, true}},

        Case{"NotLinearPcm",
             with(pcm(kFloat, 32, 2), [](StreamDescription& d) { d.formatId = kFormatAac; }),
             std::nullopt},
        Case{"NoChannels", pcm(kFloat, 32, 0), std::nullopt},
        Case{"BigEndian", pcm(kSigned | kFlagIsBigEndian, 16, 2), std::nullopt},
        Case{"UnsignedInteger", pcm(kPacked, 16, 2), std::nullopt},
        Case{"FixedPoint824", pcm(kSigned | (24U << 7), 32, 2), std::nullopt},
        Case{"HalfFloat", pcm(kFloat, 16, 2), std::nullopt},
        Case{"Int8", pcm(kSigned, 8, 2), std::nullopt},
        Case{"Int24Packed", pcm(kSigned, 24, 2), std::nullopt},
        Case{"Int64", pcm(kSigned, 64, 1), std::nullopt},
        Case{"PaddedFrames",
             with(pcm(kSigned, 16, 2),
                  [](StreamDescription& d) {
                    d.bytesPerFrame = 8;
                    d.bytesPerPacket = 8;
                  }),
             std::nullopt},
        // Bytes per frame counted over all channels although each channel has its own buffer.
        Case{"NonInterleavedFrameSizeOfAllChannels",
             with(pcm(kFloat | kFlagIsNonInterleaved, 32, 2),
                  [](StreamDescription& d) {
                    d.bytesPerFrame = 8;
                    d.bytesPerPacket = 8;
                  }),
             std::nullopt},
        Case{"SeveralFramesPerPacket",
             with(pcm(kFloat, 32, 2),
                  [](StreamDescription& d) {
                    d.framesPerPacket = 1024;
                    d.bytesPerPacket = 8 * 1024;
                  }),
             std::nullopt},
        Case{"PacketSizeDisagreesWithFrame",
             with(pcm(kFloat, 32, 2), [](StreamDescription& d) { d.bytesPerPacket = 0; }),
             std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DescribeFormatTest, NamesWhatArrivedSoThatAReportCanSayIt) {
  struct Named {
    StreamDescription description;
    const char* text;
  };
  const Named cases[] = {
      {pcm(kFloat, 32, 2), "48000 Hz, 2 channels, 32-bit float"},
      {pcm(kFloat | kFlagIsNonInterleaved, 32, 2),
       "48000 Hz, 2 channels, 32-bit float, non-interleaved"},
      {pcm(kSigned | kFlagIsBigEndian, 16, 1, 44100),
       "44100 Hz, 1 channel, 16-bit integer, big-endian"},
      {pcm(kSigned, 24, 2), "48000 Hz, 2 channels, 24-bit integer"},
      {pcm(kPacked, 16, 2), "48000 Hz, 2 channels, 16-bit unsigned integer"},
      {pcm(kSigned | (24U << 7), 32, 2), "48000 Hz, 2 channels, 32-bit integer fixed-point"},
      {with(pcm(kSigned, 24, 2), [](StreamDescription& d) { d.bytesPerFrame = 8; }),
       "48000 Hz, 2 channels, 24-bit integer, 8 bytes per frame"},
      {with(pcm(0, 0, 2, 44100), [](StreamDescription& d) { d.formatId = kFormatAac; }),
       "'aac ', 44100 Hz, 2 channels"},
      {with(pcm(0, 0, 6, 22050.5), [](StreamDescription& d) { d.formatId = 0x01020304; }),
       "'?\?\?\?', 22050.5 Hz, 6 channels"},
  };
  for (const Named& c : cases) EXPECT_EQ(describeFormat(c.description), c.text);
}

TEST(NoConversionMessageTest, NamesTheFormatOrItsAbsence) {
  EXPECT_EQ(noConversionMessage(pcm(kSigned, 24, 2)),
            "System-audio buffers are arriving but none converted. Unexpected audio format: "
            "48000 Hz, 2 channels, 24-bit integer.");
  EXPECT_EQ(noConversionMessage(std::nullopt),
            "System-audio buffers are arriving but none converted. Unexpected audio format: the "
            "buffers carry no format description.");
}

}  // namespace
}  // namespace kavren::mac
