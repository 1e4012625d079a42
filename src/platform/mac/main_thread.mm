#import <Foundation/Foundation.h>

#include "platform/system_audio.h"

namespace kavren {

void parkMainThread() {
  NSRunLoop* loop = [NSRunLoop mainRunLoop];
  // A run loop without a source returns at once; the port keeps it waiting instead of spinning,
  // while the main queue and the frameworks' main-thread work are still served.
  [loop addPort:[NSMachPort port] forMode:NSDefaultRunLoopMode];
  for (;;) {
    @autoreleasepool {
      [loop runMode:NSDefaultRunLoopMode beforeDate:[NSDate distantFuture]];
    }
  }
}

}  // namespace kavren
