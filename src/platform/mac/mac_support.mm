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
  const std::string domain = stringFrom(error.domain);
  // ScreenCaptureKit's domain by the name its documentation gives it, whatever its value.
  const std::string shown =
      source == ErrorSource::ScreenCaptureKit ? kStreamErrorDomainName : domain;
  return Error{domain, code, describeWithCode(stringFrom(error.localizedDescription), shown, code),
               errorKindFor(source, code)};
}

bool isScreenCaptureKitError(const Error& error) {
  return error.domain == stringFrom(SCStreamErrorDomain);
}

Error errorFrom(NSException* _Nonnull exception) {
  std::string description = stringFrom(exception.name);
  if (std::string reason = stringFrom(exception.reason); !reason.empty()) {
    description += ": " + reason;
  }
  return Error{"NSException", 0, std::move(description)};
}

}  // namespace kavren::mac
