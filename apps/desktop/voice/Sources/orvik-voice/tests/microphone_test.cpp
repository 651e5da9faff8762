// Capture without a sound device, as on a build machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Support.h"
#include "audio/Microphone.h"

namespace orvik_voice {
namespace {

TEST(Microphone, NoDeviceMeansNoInputDeviceAndStopIsHarmless) {
  // ALSA reads its configuration once per process; nothing before this test touches ALSA.
  setenv("ALSA_CONFIG_PATH", testing::noSoundDevicesConfig().c_str(), 1);
  orvik::DispatchQueue queue("test.engine");
  Microphone microphone;
  microphone.stop();
  bool delivered = false;
  EXPECT_EQ(microphone.start(queue, [&](std::span<const float>) { delivered = true; }),
            voicecore::ErrorCode::noInputDevice);
  microphone.stop();
  queue.sync([] {});
  EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace orvik_voice
