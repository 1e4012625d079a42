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
typedef const struct __attribute__((objc_bridge(NSString))) __CFString* CFStringRef;

#ifdef __cplusplus
extern "C" {
#endif
void CFRelease(CFTypeRef cf);
CFStringRef __CFStringMakeConstantString(const char* cStr);
#ifdef __cplusplus
}
#endif

// A constant string from a literal, kept for the life of the process.
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

#define CF_ENUM(_type, _name) \
  enum _name : _type _name;   \
  enum _name : _type
#define CF_ANON_ENUM(_type) enum : _type

#pragma clang assume_nonnull end
