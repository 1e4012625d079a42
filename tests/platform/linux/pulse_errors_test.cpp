#include "platform/linux/pulse_errors.h"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <cctype>
#include <string>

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

// The host reads "permi" or "declin" in a start failure as a refused permission, which sends
// the user to the wrong settings; only the server's refusal may say so.
TEST(PulseErrors, OnlyARefusalByTheServerReadsAsAPermissionProblem) {
  struct Case {
    int paErrno;
    bool permission;
  };
  for (const Case& c : {Case{PA_ERR_ACCESS, true}, Case{PA_ERR_CONNECTIONREFUSED, false},
                        Case{PA_ERR_AUTHKEY, false}, Case{PA_ERR_TIMEOUT, false},
                        Case{PA_ERR_INVALIDSERVER, false}}) {
    const Error error = connectionError(c.paErrno);
    std::string lower = error.description;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const bool readsAsPermission =
        lower.find("permi") != std::string::npos || lower.find("declin") != std::string::npos;
    EXPECT_EQ(readsAsPermission, c.permission) << error.description;
    EXPECT_NE(error.description.find(pa_strerror(c.paErrno)), std::string::npos)
        << "the server's own reason is missing: " << error.description;
    EXPECT_EQ(error.domain, "pulse");
    EXPECT_EQ(error.code, c.paErrno);
  }
}

}  // namespace
}  // namespace kavren::pulse
