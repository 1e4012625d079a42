// Stand-in for the libdispatch the backend uses (see ../README.md). Under ARC, as in the SDK,
// dispatch objects are Objective-C objects.
#pragma once

#include <stddef.h>

#include <objc/NSObject.h>

#pragma clang assume_nonnull begin

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_attr <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_attr>* dispatch_queue_attr_t;

#define DISPATCH_QUEUE_SERIAL NULL

#ifdef __cplusplus
extern "C" {
#endif
__attribute__((ns_returns_retained)) dispatch_queue_t dispatch_queue_create(
    const char* _Nullable label, dispatch_queue_attr_t _Nullable attr);
#ifdef __cplusplus
}
#endif

#pragma clang assume_nonnull end
