#include "platform/mac/capture_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kavren::mac {
namespace {

TEST(MacErrorKindTest, TheDomainAndCodeDecideNeverTheWords) {
  struct Case {
    ErrorSource source;
    long code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ErrorSource::ScreenCaptureKit, -3801, ErrorKind::PermissionDenied},
      {ErrorSource::ScreenCaptureKit, -3814, ErrorKind::NothingToCapture},
      {ErrorSource::ScreenCaptureKit, -3815, ErrorKind::NothingToCapture},
      {ErrorSource::ScreenCaptureKit, -3802, ErrorKind::Other},  // failed to start
      {ErrorSource::ScreenCaptureKit, -3803, ErrorKind::Other},  // missing entitlements
      {ErrorSource::ScreenCaptureKit, -3817, ErrorKind::Other},  // user stopped
      {ErrorSource::Backend, kDisplayUnavailable, ErrorKind::NothingToCapture},
      {ErrorSource::Backend, kBufferUnavailable, ErrorKind::Other},
      // The same numbers in another domain mean something else.
      {ErrorSource::Other, -3801, ErrorKind::Other},
      {ErrorSource::Other, kDisplayUnavailable, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorKindFor(c.source, c.code), c.kind)
        << "source " << static_cast<int>(c.source) << " code " << c.code;
  }
}

TEST(StreamEndTest, TheUsersStopStopsAGoneSourceRestartsTheRestFails) {
  struct Case {
    ErrorSource source;
    long code;
    StreamEnd end;
  };
  const Case cases[] = {
      {ErrorSource::ScreenCaptureKit, -3817, StreamEnd::StoppedByUser},  // user stopped
      {ErrorSource::ScreenCaptureKit, -3815, StreamEnd::SourceGone},     // no capture source
      {ErrorSource::ScreenCaptureKit, -3821, StreamEnd::SourceGone},     // system stopped it
      {ErrorSource::ScreenCaptureKit, -3814, StreamEnd::SourceGone},     // no display list
      {ErrorSource::ScreenCaptureKit, -3805, StreamEnd::SourceGone},     // connection interrupted
      {ErrorSource::ScreenCaptureKit, -3801, StreamEnd::Failed},         // user declined
      {ErrorSource::ScreenCaptureKit, -3802, StreamEnd::Failed},         // failed to start
      {ErrorSource::ScreenCaptureKit, -3811, StreamEnd::Failed},         // internal error
      {ErrorSource::ScreenCaptureKit, -3818, StreamEnd::Failed},  // failed to start audio capture
      {ErrorSource::ScreenCaptureKit, 0, StreamEnd::Failed},
      // The same numbers in another domain mean something else.
      {ErrorSource::Other, -3817, StreamEnd::Failed},
      {ErrorSource::Other, -3815, StreamEnd::Failed},
      {ErrorSource::Backend, -3821, StreamEnd::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamEndFor(c.source, c.code), c.end)
        << "source " << static_cast<int>(c.source) << " code " << c.code;
  }
}

TEST(DescribeWithCodeTest, TheWordsThenTheDomainAndCode) {
  EXPECT_EQ(describeWithCode("The user declined TCCs", "SCStreamErrorDomain", -3801),
            "The user declined TCCs (SCStreamErrorDomain -3801)");
  EXPECT_EQ(describeWithCode("", "kavren.mac", 1), " (kavren.mac 1)");
}

TEST(NanosecondsFromTest, ExactWhereItFits) {
  struct Case {
    std::int64_t value;
    std::int32_t timescale;
    std::optional<std::chrono::nanoseconds> time;
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {48000, 48000, nanoseconds(1'000'000'000)},
      {1, 48000, nanoseconds(20833)},  // rounded towards zero
      {-1, 48000, nanoseconds(-20833)},
      // A host-time clock a day in, at nanosecond scale and at 48 kHz.
      {86'400'123'456'789, 1'000'000'000, nanoseconds(86'400'123'456'789)},
      {4'147'200'001, 48000, nanoseconds(86'400'000'020'833)},
      {1, 0, std::nullopt},
      {1, -600, std::nullopt},
      {INT64_MAX, 1, std::nullopt},
      {9'000'000'000'000'000'000, 1'000'000'000, nanoseconds(9'000'000'000'000'000'000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nanosecondsFrom(c.value, c.timescale), c.time) << c.value << "/" << c.timescale;
  }
}

TEST(MainDisplayTest, IsTheMainOneWhereverListedElseTheFirst) {
  struct Case {
    std::vector<std::uint32_t> listed;
    std::uint32_t main;
    std::size_t index;
  };
  const Case cases[] = {
      {{1}, 1, 0},       {{7, 1}, 1, 1},  // listed second: still the one recorded
      {{7, 9, 1}, 1, 2}, {{7, 9}, 1, 0},  // the main display is not shareable: the first one
      {{}, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mainDisplayIndex(c.listed, c.main), c.index) << "main " << c.main;
  }
}

}  // namespace
}  // namespace kavren::mac
