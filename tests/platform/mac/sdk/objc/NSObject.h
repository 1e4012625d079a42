// Stand-in for the root class (see ../README.md).
#pragma once

#include <objc/objc.h>

#pragma clang assume_nonnull begin

@protocol NSObject
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
  Class isa;
}
+ (instancetype)alloc;
- (instancetype)init;
@end

#pragma clang assume_nonnull end
