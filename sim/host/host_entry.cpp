// Process entry of the simulator programs. The firmware's own `main` keeps
// its name; the link routes the process entry here (--wrap=main), and the
// reset handler's call of main reaches the firmware.
#include "sim/host/firmware_calls.h"

extern "C" int sim_host_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv) {
  static bool processStarted = false;
  if (processStarted) {
    return __real_main();
  }
  processStarted = true;
  return sim_host_main(argc, argv);
}
