// Stand-in for the Objective-C runtime's basic types (see ../README.md).
#pragma once

// Clang tells which BOOL the target uses: bool on arm64, signed char on x86_64.
#if __OBJC_BOOL_IS_BOOL
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif

#define YES __objc_yes
#define NO __objc_no

#ifndef nil
#define nil nullptr
#endif
