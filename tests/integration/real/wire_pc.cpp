#include "wire_pc.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "FreeRTOS.h"
#include "queue.h"
#include "sim/core/sim.h"
#include "sim/host/cpu.h"
#include "sim/models/uart.h"
#include "uart.h"

namespace wire {
namespace {

const char kTxPrefix[] = "uart0 tx ";
const char kLedPrefix[] = "led ";
const char kStatusPrefix[] = "UART0Status ";
const char kQueuePrefix[] = "UART0Queue peak ";

sim::Time timeOf(double ms) {
  return static_cast<sim::Time>(ms * static_cast<double>(sim::kPicosPerMilli));
}

}  // namespace

std::vector<Char> clean(const std::string& bytes) {
  std::vector<Char> chars;
  for (char c : bytes) {
    chars.push_back({static_cast<std::uint8_t>(c), sim::Uart::kNoError});
  }
  return chars;
}

void listen() {
  sim::uart0().addTxSink([](std::uint8_t byte) {
    harness::note(kTxPrefix + std::string(1, static_cast<char>(byte)));
  });
}

void sendAt(double ms, const std::string& bytes) { sendAt(ms, clean(bytes)); }

void sendAt(double ms, const std::vector<Char>& chars) {
  sim::schedule(timeOf(ms), [chars] {
    for (const Char& c : chars) sim::uart0().injectRx(c.byte, c.errors);
  });
}

void sendSpacedAt(double ms, const std::string& bytes, double gapMs) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sendAt(ms + static_cast<double>(i) * gapMs, bytes.substr(i, 1));
  }
}

void watchLed() {
  sim::addSignalObserver(
      [](sim::Time, const std::string& name, std::uint32_t value) {
        if (name == "P0.22") harness::note(kLedPrefix + std::to_string(value));
      });
}

void noteUartStatusAt(double ms) {
  sim::schedule(timeOf(ms), [] {
    harness::note(kStatusPrefix + std::to_string(UART0Status));
  });
}

void noteQueuePeakBetween(double fromMs, double toMs) {
  auto peak = std::make_shared<unsigned>(0);
  for (double ms = fromMs; ms < toMs; ms += 0.25) {
    harness::at(ms, [peak] {
      if (UART0Queue == nullptr) return;
      const unsigned waiting = uxQueueMessagesWaitingFromISR(UART0Queue);
      if (waiting > *peak) *peak = waiting;
    });
  }
  harness::at(toMs,
              [peak] { harness::note(kQueuePrefix + std::to_string(*peak)); });
}

void slowConsoleBetween(double fromMs, double toMs, double perWriteMs) {
  auto usual = std::make_shared<sim::Time>(0);
  const sim::Time held = timeOf(perWriteMs);
  sim::schedule(timeOf(fromMs), [usual, held] {
    *usual = sim::costs().semihostingRequest;
    sim::costs().semihostingRequest = held;
  });
  sim::schedule(timeOf(toMs),
                [usual] { sim::costs().semihostingRequest = *usual; });
}

std::vector<harness::Line> framesSent(const harness::Outcome& o) {
  std::vector<harness::Line> frames;
  harness::Line current{0, "", true};
  for (const auto& l : notes(o, kTxPrefix)) {
    current.text += l.text;
    current.ms = l.ms;
    if (l.text == "\n") {
      frames.push_back(current);
      current.text.clear();
    }
  }
  if (!current.text.empty()) frames.push_back(current);
  return frames;
}

std::vector<std::string> frameTexts(const harness::Outcome& o) {
  std::vector<std::string> texts;
  for (const auto& f : framesSent(o)) texts.push_back(f.text);
  return texts;
}

std::vector<harness::Line> notes(const harness::Outcome& o,
                                 const std::string& prefix) {
  std::vector<harness::Line> out;
  for (const auto& l : o.lines) {
    if (l.note && l.text.compare(0, prefix.size(), prefix) == 0) {
      out.push_back({l.ms, l.text.substr(prefix.size()), true});
    }
  }
  return out;
}

std::vector<std::uint32_t> uartStatuses(const harness::Outcome& o) {
  std::vector<std::uint32_t> out;
  for (const auto& l : notes(o, kStatusPrefix)) {
    out.push_back(static_cast<std::uint32_t>(std::stoul(l.text)));
  }
  return out;
}

std::vector<unsigned> queuePeaks(const harness::Outcome& o) {
  std::vector<unsigned> out;
  for (const auto& l : notes(o, kQueuePrefix)) {
    out.push_back(static_cast<unsigned>(std::stoul(l.text)));
  }
  return out;
}

std::vector<double> ledChanges(const harness::Outcome& o) {
  std::vector<double> out;
  for (const auto& l : notes(o, kLedPrefix)) out.push_back(l.ms);
  return out;
}

::testing::AssertionResult ranToTheEnd(const harness::Outcome& o,
                                       double stopMs) {
  if (!o.childOk) return ::testing::AssertionFailure() << "the run died";
  if (o.end != "stopped") {
    return ::testing::AssertionFailure()
           << "the run ended " << o.end << " " << o.haltedIn;
  }
  const std::vector<double> led = ledChanges(o);
  // One change at set-up, one at the scheduler start, then one every 1000
  // ticks. (Ticks do not count while a console write holds the core.)
  if (led.size() < 3) {
    return ::testing::AssertionFailure()
           << "the LED changed " << led.size() << " times";
  }
  if (stopMs - led.back() > 1000.5) {
    return ::testing::AssertionFailure()
           << "the LED stopped at " << led.back() << " ms";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace wire
