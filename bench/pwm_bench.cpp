// What PWM1 costs the simulator: wall time for stretches of virtual time
// with the counter running, with match-0 interrupts taken through the vector
// table, and with every output edge reported.
#include <chrono>
#include <cstdio>

#include "LPC17xx.h"
#include "pwm.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/models/pwm.h"
#include "system_LPC17xx.h"

namespace {

double wallSeconds(void (*body)()) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

void startBoard() {
  sim::installBoard();
  sim::powerOn();
  SystemInit();  // PWM clock 18 MHz
}

// Cycles of 1200 counts (66.7 us) with the counter reset by MR0.
void startPwm(std::uint32_t mcr) {
  PWM_Init(1, PWM_CYCLE);
  LPC_PWM1->MCR = mcr;
  PWM_Start(1);
}

}  // namespace

extern "C" int sim_host_main(int, char**) {
  std::printf("PWM1, cycle of 1200 counts at 18 MHz (15 kHz)\n");

  double s = wallSeconds([] {
    startBoard();
    startPwm(PWMMR0R);
    sim::runFor(3600 * sim::kPicosPerSecond);
  });
  std::printf("  running, nobody observing:     1 h virtual in %.6f s\n", s);

  s = wallSeconds([] {
    startBoard();
    startPwm(PWMMR0I | PWMMR0R);
    sim::runFor(sim::kPicosPerSecond);
  });
  std::printf(
      "  match-0 interrupt each cycle:   1 s virtual in %.3f s "
      "(%u interrupts)\n",
      s, match_counter1);

  s = wallSeconds([] {
    startBoard();
    sim::tracePwm1Outputs(true);
    startPwm(PWMMR0R);
    sim::runFor(sim::kPicosPerSecond);
    sim::tracePwm1Outputs(false);
  });
  std::printf("  every output edge reported:     1 s virtual in %.3f s\n", s);
  return 0;
}
