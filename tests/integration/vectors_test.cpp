// The vector table in the simulator: the order of its entries, the drivers'
// handlers in theirs, and an interrupt without a handler stopping the
// firmware in IntDefaultHandler.
#include <gtest/gtest.h>

#include <string>

#include "LPC17xx.h"
#include "cr_startup_lpc17.h"
#include "firmware_run.h"

namespace {

using Handler = void (*)(void);

TEST(VectorTable, EntriesInTheirPlaces) {
  struct Entry {
    int index;
    Handler handler;
    const char* name;
  };
  const Entry entries[] = {
      {1, ResetISR, "ResetISR"},
      {2, NMI_Handler, "NMI_Handler"},
      {3, HardFault_Handler, "HardFault_Handler"},
      {4, MemManage_Handler, "MemManage_Handler"},
      {5, BusFault_Handler, "BusFault_Handler"},
      {6, UsageFault_Handler, "UsageFault_Handler"},
      {11, vPortSVCHandler, "vPortSVCHandler"},
      {12, DebugMon_Handler, "DebugMon_Handler"},
      {14, xPortPendSVHandler, "xPortPendSVHandler"},
      {15, xPortSysTickHandler, "xPortSysTickHandler"},
      {21, UART0_IRQHandler, "UART0_IRQHandler"},
      {22, UART1_IRQHandler, "UART1_IRQHandler"},
      {25, PWM1_IRQHandler, "PWM1_IRQHandler"},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(g_pfnVectors[e.index], e.handler) << e.name;
  }
  for (int i : {7, 8, 9, 10, 13}) {
    EXPECT_EQ(g_pfnVectors[i], nullptr) << i;
  }
  // The three drivers define their handlers; the other 32 interrupts reach
  // the default handler.
  EXPECT_NE(UART0_IRQHandler, IntDefaultHandler);
  EXPECT_NE(UART1_IRQHandler, IntDefaultHandler);
  EXPECT_NE(PWM1_IRQHandler, IntDefaultHandler);
  int defaults = 0;
  for (int i = 16; i < VECTOR_TABLE_WORDS; ++i) {
    if (g_pfnVectors[i] == IntDefaultHandler) ++defaults;
  }
  EXPECT_EQ(defaults, 32);
  EXPECT_EQ(g_pfnVectors[16 + TIMER2_IRQn], IntDefaultHandler);
}

TEST(VectorTable, InterruptWithoutAHandlerStopsInTheDefaultHandler) {
  harness::Scenario s;
  s.stopAtSeconds = 2;
  s.setup = [] {
    // At 500 ms something enables TIMER2's interrupt and raises it.
    harness::at(500, [] {
      sim::busWrite(NVIC_BASE + 0x000, 1u << TIMER2_IRQn, 4);  // ISER0
      sim::pulseIrq(TIMER2_IRQn);
    });
  };
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(o.end, "halted");
  EXPECT_EQ(o.haltedIn, "IntDefaultHandler");
}

}  // namespace
