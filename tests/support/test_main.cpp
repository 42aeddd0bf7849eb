// Entry of the test programs: the process entry reaches here, the reset
// handler's call of main reaches the firmware.
#include <gtest/gtest.h>

extern "C" int sim_host_main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
