#include "dev_input.h"

#include <unistd.h>

#include <cerrno>
#include <deque>

#include "FreeRTOS.h"
#include "cpu.h"
#include "main.h"
#include "models/uart.h"
#include "queue.h"
#include "uart.h"

namespace sim {
namespace {

// Offered to the queue at this pace while bytes wait: one queue's worth per
// step at most.
constexpr Time kFeedInterval = 200 * kPicosPerMicro;

struct DevInput {
  DevInputOptions options;
  std::deque<char> pending;
  bool eof = true;
  bool feeding = false;
};

DevInput& input() {
  static DevInput* instance = new DevInput;
  return *instance;
}

void readAvailable(bool mayBlock) {
  DevInput& in = input();
  if (in.eof || in.options.fd < 0) return;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(in.options.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing there yet (non-blocking)
    if (n == 0) {
      in.eof = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (in.options.terminal && buf[i] == '\n') {
        in.pending.push_back('\r');
      }
      in.pending.push_back(buf[i]);
    }
    if (!mayBlock || n < static_cast<ssize_t>(sizeof buf)) return;
  }
}

void scheduleFeed(Time when);

void feed() {
  DevInput& in = input();
  in.feeding = false;
  if (in.pending.empty() && !in.options.nonBlocking) {
    // Batch input: the next bytes come when the link can take them.
    readAvailable(true);
  }
  if (COM_LINK_MODE == 1 && UART0Queue == nullptr) {
    // In real mode the bytes wait until the driver has set UART0 up (bit
    // rate, receive queue): sent earlier, they would be lost on the line.
  } else if (COM_LINK_MODE == 1) {
    // In real mode the link listens on UART0: the bytes go onto its wire,
    // which delivers them at the line's rate.
    while (!in.pending.empty()) {
      uart0().injectRx(static_cast<std::uint8_t>(in.pending.front()));
      in.pending.pop_front();
    }
  } else if (qCommDev != nullptr) {
    runAsInterrupt([&] {
      signed portBASE_TYPE woken = pdFALSE;
      while (!in.pending.empty()) {
        const char ch = in.pending.front();
        if (xQueueSendFromISR(qCommDev, &ch, &woken) != pdPASS) break;
        in.pending.pop_front();
      }
      portEND_SWITCHING_ISR(woken);
    });
  }
  if (!in.pending.empty() || (!in.eof && !in.options.nonBlocking)) {
    scheduleFeed(now() + kFeedInterval);
  }
}

void scheduleFeed(Time when) {
  DevInput& in = input();
  if (in.feeding) return;
  in.feeding = true;
  schedule(when, feed);
}

}  // namespace

void startDevInput(const DevInputOptions& options) {
  DevInput& in = input();
  in.options = options;
  in.eof = options.fd < 0;
  if (in.eof) return;
  if (options.nonBlocking) {
    addInputSource({options.fd, [] {
                      readAvailable(false);
                      if (!input().pending.empty()) scheduleFeed(now());
                      return !input().eof;
                    }});
  } else {
    scheduleFeed(0);
  }
}

void queueDevInput(const std::string& bytes) {
  DevInput& in = input();
  in.pending.insert(in.pending.end(), bytes.begin(), bytes.end());
  scheduleFeed(now());
}

}  // namespace sim
