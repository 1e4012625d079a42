#include "platform/linux/pulse_errors.h"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include "capture/capture.h"

namespace kavren::pulse {
namespace {

// The server's own error numbers decide what the host is told, whatever the words say.
TEST(PulseErrorsTest, TheServersErrorNumberDecidesTheKindAndTheHostsCode) {
  struct Case {
    int paErrno;
    ErrorKind kind;
    const char* startCode;
  };
  const Case cases[] = {
      {PA_ERR_ACCESS, ErrorKind::PermissionDenied, "permission"},
      {PA_ERR_NOENTITY, ErrorKind::NothingToCapture, "capture"},
      {PA_ERR_CONNECTIONREFUSED, ErrorKind::Other, "capture"},
      {PA_ERR_CONNECTIONTERMINATED, ErrorKind::Other, "capture"},
      {PA_ERR_TIMEOUT, ErrorKind::Other, "capture"},
      {PA_ERR_INVALIDSERVER, ErrorKind::Other, "capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pa_strerror(c.paErrno));
    for (const Error& error : {connectionError(c.paErrno), runtimeError("Doing", c.paErrno),
                               pulseError(c.paErrno, "ours")}) {
      EXPECT_EQ(error.domain, "pulse");
      EXPECT_EQ(error.code, c.paErrno);
      EXPECT_EQ(error.kind, c.kind) << error.description;
      EXPECT_EQ(classifyStartFailure(error), c.startCode) << error.description;
    }
  }
}

}  // namespace
}  // namespace kavren::pulse
