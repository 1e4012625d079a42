#include "platform/mac/mac_support.h"

#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <utility>

namespace kavren::mac {

std::string stringFrom(NSString* _Nullable string) {
  const char* utf8 = string.UTF8String;
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

Error errorFrom(NSError* _Nullable error) {
  if (error == nil) return Error{kErrorDomain, 0, "The system reported a failure without a reason"};
  const ErrorSource source = [error.domain isEqualToString:SCStreamErrorDomain]
                                 ? ErrorSource::ScreenCaptureKit
                                 : ErrorSource::Other;
  const auto code = static_cast<long>(error.code);
  return Error{stringFrom(error.domain), code, stringFrom(error.localizedDescription),
               errorKindFor(source, code)};
}

Error errorFrom(NSException* _Nonnull exception) {
  std::string description = stringFrom(exception.name);
  if (std::string reason = stringFrom(exception.reason); !reason.empty()) {
    description += ": " + reason;
  }
  return Error{"NSException", 0, std::move(description)};
}

}  // namespace kavren::mac
