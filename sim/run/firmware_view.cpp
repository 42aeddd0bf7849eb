// The host build's view of the firmware: a table of the globals the
// simulator touches, by address and size.
#include "sim/run/firmware_view.h"

#include <cstring>
#include <utility>
#include <vector>

#include "sim/host/cpu.h"
#include "sim/host/firmware_calls.h"

namespace sim {
namespace {

// One firmware global as raw storage: the name callers use, where it lives in this process, and
// how many bytes may be touched there.
struct Global {
  const char* symbol;
  void* address;
  std::size_t size;
};

const Global kGlobals[] = {
    {"ptj_program", programTable(), programTableBytes()},
    {"stt_line", &stt_line, sizeof stt_line},
    {"stt_x", &stt_x, sizeof stt_x},
    {"stt_y", &stt_y, sizeof stt_y},
    {"stt_z", &stt_z, sizeof stt_z},
    {"trj_status", &trj_status, sizeof trj_status},
    {"_mode", &_mode, sizeof _mode},
    {"qCommDev", &qCommDev, sizeof qCommDev},
    {"UART0Queue", const_cast<void**>(&UART0Queue), sizeof UART0Queue},
};

// The bytes [offset, offset + n) of `symbol`, or nullptr.
unsigned char* locate(const char* symbol, std::size_t offset, std::size_t n) {
  // A null or unlisted name gives nullptr, which the callers turn into false.
  if (symbol == nullptr) return nullptr;
  for (const Global& g : kGlobals) {
    if (std::strcmp(g.symbol, symbol) != 0) continue;
    // Written as a subtraction so that a huge n cannot wrap offset + n round; the first test keeps
    // g.size - offset from going below zero. With size 12 and offset 8, n = 4 passes and n = 5 is
    // refused.
    if (offset > g.size || n > g.size - offset) return nullptr;
    return static_cast<unsigned char*>(g.address) + offset;
  }
  return nullptr;
}

class HostView : public FirmwareView {
 public:
  bool read(const char* symbol, std::size_t offset, void* out,
            std::size_t n) override {
    const unsigned char* p = locate(symbol, offset, n);
    if (p == nullptr) return false;
    if (n > 0) std::memcpy(out, p, n);
    return true;
  }
  bool write(const char* symbol, std::size_t offset, const void* in,
             std::size_t n) override {
    unsigned char* p = locate(symbol, offset, n);
    if (p == nullptr) return false;
    if (n > 0) std::memcpy(p, in, n);
    return true;
  }
  bool isSet(const char* symbol) override { return queueOf(symbol) != nullptr; }
  bool post(const char* queueSymbol, const char* bytes, std::size_t n,
            std::function<void(std::size_t)> done) override {
    // Nothing on the heap in here: a run that stops inside the interrupt
    // leaves this frame without unwinding it.
    struct Post {
      void* queue;
      const char* bytes;
      std::size_t n;
      // Advances one byte per successful send, so after the interrupt it is the length of the
      // prefix the queue accepted.
      std::size_t taken;
    } p{queueOf(queueSymbol), bytes, n, 0};
    if (p.queue == nullptr) return false;
    runAsInterrupt([&p] {
      bool woken = false;
      // Stops at the first byte the queue refuses, so the bytes that went in are an unbroken run
      // from the start.
      while (p.taken < p.n &&
             sendToQueueFromIsr(p.queue, p.bytes[p.taken], &woken)) {
        ++p.taken;
      }
      // The task switch is asked for once, after the last byte, not once per byte.
      endSwitchingIsr(woken);
    });
    // Runs outside the interrupt but before post returns. If 10 of 64 bytes fitted, done gets 10
    // and the caller still holds the other 54.
    if (done) done(p.taken);
    return true;
  }

 private:
  // Copies out the handle stored in the global, not the queue itself. An unknown symbol and a
  // handle not yet set both come back as nullptr.
  static void* queueOf(const char* symbol) {
    void* q = nullptr;
    const unsigned char* p = locate(symbol, 0, sizeof q);
    if (p != nullptr) std::memcpy(&q, p, sizeof q);
    return q;
  }
};

struct State {
  FirmwareView* view = nullptr;
  std::vector<std::function<void()>> hooks;
};

// Created on first use and never deleted, so it can be used during static initialisation and at
// exit.
State& state() {
  static State* instance = new State;
  return *instance;
}

}  // namespace

FirmwareView& hostFirmwareView() {
  static HostView* instance = new HostView;
  return *instance;
}

FirmwareView& firmwareView() {
  FirmwareView* view = state().view;
  return view != nullptr ? *view : hostFirmwareView();
}

void setFirmwareView(FirmwareView* view) { state().view = view; }

void onSchedulerStart(std::function<void()> hook) {
  state().hooks.push_back(std::move(hook));
}

// The list is kept, so a second call runs each hook again. A hook must not add another: push_back
// could move the vector being walked.
void runSchedulerStartHooks() {
  for (const auto& hook : state().hooks) hook();
}

}  // namespace sim
