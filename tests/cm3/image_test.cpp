// The chip image on the emulated Cortex-M3: what only the image shows
// (its clock set-up read from its own memory, its recovery when no debugger
// serves semihosting) and that its runs are deterministic.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "firmware_run.h"
#include "sim/cm3/cm3.h"
#include "sim/core/sim.h"
#include "sim/models/uart.h"
#include "sim/run/firmware_view.h"

namespace {

const char kStartRequest[] = ":010600000118\r\n";

// Notes the value of a 32-bit global of the image at `ms`.
void probe(double ms, const char* symbol) {
  harness::at(ms, [symbol] {
    std::uint32_t v = 0;
    const bool ok = sim::firmwareView().read(symbol, 0, &v, sizeof v);
    harness::note(std::string(symbol) + "=" +
                  (ok ? std::to_string(v) : std::string("?")));
  });
}

void sendStart(double ms) {
  harness::at(ms, [] {
    for (const char* c = kStartRequest; *c != '\0'; ++c) {
      sim::uart0().injectRx(static_cast<std::uint8_t>(*c));
    }
  });
}

std::string noteText(const harness::Outcome& o, std::size_t i) {
  std::size_t seen = 0;
  for (const auto& l : o.lines) {
    if (l.note && seen++ == i) return l.text;
  }
  return "";
}

TEST(ChipImage, SystemFrequencyAfterClockUpdate) {
  harness::Scenario s;
  s.image = VELTOR_IMAGE;
  s.stopAtSeconds = 0.2;
  s.setup = [] { probe(100, "SystemFrequency"); };
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(noteText(o, 0), "SystemFrequency=72000000");
}

TEST(ChipImage, WithoutSemihostingKeepsRunningAndTheTrajectoryAdvances) {
  harness::Scenario s;
  s.image = VELTOR_IMAGE_REAL;
  s.semihosting = false;
  s.stopAtSeconds = 1.2;
  s.setup = [] {
    sendStart(10);
    probe(500, "stt_line");
    probe(1100, "stt_line");
  };
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(o.end, "stopped");
  EXPECT_EQ(o.console, "");  // no debugger: every console write failed
  // One line per 200 ms from the first period after the start.
  EXPECT_EQ(noteText(o, 0), "stt_line=2");
  EXPECT_EQ(noteText(o, 1), "stt_line=5");
}

TEST(ChipImage, TwoRunsPrintIdenticalBytes) {
  for (const char* image : {VELTOR_IMAGE, VELTOR_IMAGE_REAL}) {
    harness::Scenario s;
    s.image = image;
    s.stopAtSeconds = 2.5;
    s.setup = [] { sendStart(10); };
    const harness::Outcome first = harness::run(s);
    const harness::Outcome second = harness::run(s);
    ASSERT_TRUE(first.childOk && second.childOk) << image;
    EXPECT_GT(first.console.size(), 40u) << image;
    EXPECT_EQ(first.console, second.console) << image;
    ASSERT_EQ(first.lines.size(), second.lines.size()) << image;
    for (std::size_t i = 0; i < first.lines.size(); ++i) {
      EXPECT_EQ(first.lines[i].ms, second.lines[i].ms) << image << " " << i;
    }
  }
}

}  // namespace
