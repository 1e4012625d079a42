#include "platform/linux/soxr_converter.h"
#include "sim/simulated_capture_service.h"

namespace kavren::sim {

std::unique_ptr<AudioConverter> makeDefaultConverter(const AudioFormat& input,
                                                     const AudioFormat& output) {
  return makeSoxrConverter(input, output);
}

}  // namespace kavren::sim
