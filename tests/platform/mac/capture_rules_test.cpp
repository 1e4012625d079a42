#include "platform/mac/capture_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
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
