// The helper program with its signaling waits (reconnects, the retry without
// a token, the relay's pacing) divided by ZV_TEST_SIGNALING_WAIT_DIVISOR, so
// an end-to-end test sees several of them in seconds. The shipped helper
// reads no such variable: a value there could only make it misbehave.
#include <cstdlib>

#include "run.h"
#include "signalingwiring.h"

int main(int argc, char** argv) {
  return zv::helper::Main(argc, argv, [](zv::helper::RunConfig& cfg) {
    if (const char* div = std::getenv(zv::helper::kTestSignalingWaitDivisor); div != nullptr && *div != '\0') {
      cfg.signalingTiming = zv::helper::signalingTimingDividedBy(std::strtol(div, nullptr, 10));
    }
  });
}
