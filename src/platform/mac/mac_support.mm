#include "platform/mac/mac_support.h"

#include <utility>

namespace kavren::mac {

std::string stringFrom(NSString* _Nullable string) {
  const char* utf8 = string.UTF8String;
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

Error errorFrom(NSError* _Nullable error) {
  if (error == nil) return Error{kErrorDomain, 0, "The system reported a failure without a reason"};
  return Error{stringFrom(error.domain), static_cast<long>(error.code),
               stringFrom(error.localizedDescription)};
}

Error errorFrom(NSException* _Nonnull exception) {
  std::string description = stringFrom(exception.name);
  if (std::string reason = stringFrom(exception.reason); !reason.empty()) {
    description += ": " + reason;
  }
  return Error{"NSException", 0, std::move(description)};
}

}  // namespace kavren::mac
