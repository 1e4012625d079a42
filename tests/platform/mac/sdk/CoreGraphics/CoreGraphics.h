// Stand-in for the CoreGraphics types the backend meets (see ../README.md).
#pragma once

#include <stdint.h>

typedef uint32_t CGDirectDisplayID;

#ifdef __cplusplus
extern "C" {
#endif
CGDirectDisplayID CGMainDisplayID(void);
#ifdef __cplusplus
}
#endif
