// Stand-in for the IOKit power management the backend uses (see ../../README.md).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#pragma clang assume_nonnull begin

typedef int kern_return_t;
typedef kern_return_t IOReturn;
#define kIOReturnSuccess 0

typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;
enum { kIOPMAssertionLevelOff = 0, kIOPMAssertionLevelOn = 255 };

// Keeps the system from sleeping for lack of user activity; the display may still sleep.
#define kIOPMAssertionTypePreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")

#ifdef __cplusplus
extern "C" {
#endif

IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID* AssertionID)
    __attribute__((availability(macos, introduced = 10.6)));
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID)
    __attribute__((availability(macos, introduced = 10.5)));

#ifdef __cplusplus
}
#endif

#pragma clang assume_nonnull end
