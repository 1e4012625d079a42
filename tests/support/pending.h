// Tests of behaviour whose platform side is still being built: written and kept, and skipped
// unless KAVREN_RUN_PENDING=1, so that they can be turned on once it lands.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define KAVREN_SKIP_UNLESS_PENDING(what)                                    \
  do {                                                                      \
    const char* pending = std::getenv("KAVREN_RUN_PENDING");                \
    if (pending == nullptr || std::string(pending) != "1") {                \
      GTEST_SKIP() << "pending (KAVREN_RUN_PENDING=1 runs it): " << (what); \
    }                                                                       \
  } while (false)
