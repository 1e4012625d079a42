// Stand-in for the CoreFoundation the backend uses (see ../README.md).
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma clang assume_nonnull begin

typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef double Float64;

enum { noErr = 0 };

typedef const void* CFTypeRef;
typedef const struct __attribute__((objc_bridge(id))) __CFAllocator* CFAllocatorRef;

#ifdef __cplusplus
extern "C" {
#endif
void CFRelease(CFTypeRef cf);
#ifdef __cplusplus
}
#endif

#define CF_ENUM(_type, _name) \
  enum _name : _type _name;   \
  enum _name : _type
#define CF_ANON_ENUM(_type) enum : _type

#pragma clang assume_nonnull end
