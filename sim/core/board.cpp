#include "sim/core/board.h"

#include <algorithm>
#include <vector>

#include "LPC17xx.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim.h"
#include "sim/core/single.h"
#include "sim/models/models.h"
#include "sim/models/nvic.h"
#include "sim/models/systick.h"

// The host objects that stand for the chip's register blocks.
LPC_SC_TypeDef sim_block_SC{};
LPC_PINCON_TypeDef sim_block_PINCON{};
LPC_GPIO_TypeDef sim_block_GPIO0{};
LPC_UART_TypeDef sim_block_UART0{};
LPC_UART1_TypeDef sim_block_UART1{};
LPC_PWM_TypeDef sim_block_PWM1{};
NVIC_Type sim_block_NVIC{};
SCB_Type sim_block_SCB{};
SysTick_Type sim_block_SysTick{};

namespace sim {
namespace {

struct Mapping {
  const char* hostStart;
  std::size_t hostSize;
  std::uint32_t base;
  std::uint32_t size;
  Device* device;
};

struct Board {
  std::vector<Mapping> mappings;
  const Mapping* lastHost = nullptr;
  const Mapping* lastChip = nullptr;
  PclkProvider pclk;
  std::vector<std::function<void()>> powerOnActions;
  BusClient* client = nullptr;
};

Board& board() { return Single<Board>::get(); }

const Mapping* mappingAt(std::uint32_t address) {
  Board& b = board();
  if (b.lastChip != nullptr && address - b.lastChip->base < b.lastChip->size)
    return b.lastChip;
  for (const auto& m : b.mappings) {
    if (address - m.base < m.size) {
      b.lastChip = &m;
      return &m;
    }
  }
  return nullptr;
}

}  // namespace

void installBoard() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  installSystemControl();
  installPinConnect();
  installGpio0();
  installUarts();
  installPwm1();
}

void setBusClient(BusClient* client) { board().client = client; }
BusClient* busClient() { return board().client; }

void mapDevice(std::uint32_t base, std::uint32_t size, Device* dev,
               void* hostBlock) {
  struct Known {
    const void* block;
    std::size_t size;
  };
  static const Known known[] = {
      {&sim_block_SC, sizeof sim_block_SC},
      {&sim_block_PINCON, sizeof sim_block_PINCON},
      {&sim_block_GPIO0, sizeof sim_block_GPIO0},
      {&sim_block_UART0, sizeof sim_block_UART0},
      {&sim_block_UART1, sizeof sim_block_UART1},
      {&sim_block_PWM1, sizeof sim_block_PWM1},
      {&sim_block_NVIC, sizeof sim_block_NVIC},
      {&sim_block_SCB, sizeof sim_block_SCB},
      {&sim_block_SysTick, sizeof sim_block_SysTick},
  };
  std::size_t hostSize = 0;
  for (const auto& k : known) {
    if (k.block == hostBlock) hostSize = k.size;
  }
  Board& b = board();
  b.mappings.erase(std::remove_if(b.mappings.begin(), b.mappings.end(),
                                  [&](const Mapping& m) {
                                    return m.base == base ||
                                           m.hostStart == hostBlock;
                                  }),
                   b.mappings.end());
  b.mappings.push_back(
      {static_cast<const char*>(hostBlock), hostSize, base, size, dev});
  b.lastHost = nullptr;
  b.lastChip = nullptr;
}

namespace {
const Mapping* mappingOfHost(const char* p) {
  Board& b = board();
  if (b.lastHost != nullptr && p >= b.lastHost->hostStart &&
      p < b.lastHost->hostStart + b.lastHost->hostSize) {
    return b.lastHost;
  }
  for (const auto& m : b.mappings) {
    if (p >= m.hostStart && p < m.hostStart + m.hostSize) {
      b.lastHost = &m;
      return &m;
    }
  }
  return nullptr;
}
}  // namespace

std::uint32_t chipAddressOf(const void* hostRegister) {
  const char* p = static_cast<const char*>(hostRegister);
  const Mapping* m = mappingOfHost(p);
  return m == nullptr ? 0
                      : m->base + static_cast<std::uint32_t>(p - m->hostStart);
}

Device* deviceOfHostRegister(const void* hostRegister, std::uint32_t* offset) {
  const char* p = static_cast<const char*>(hostRegister);
  const Mapping* m = mappingOfHost(p);
  if (m == nullptr) return nullptr;
  *offset = static_cast<std::uint32_t>(p - m->hostStart);
  if (*offset < m->size) return m->device;
  // Past the model's range: whatever answers that chip address.
  const Mapping* other = mappingAt(m->base + *offset);
  if (other == nullptr) return nullptr;
  *offset = m->base + *offset - other->base;
  return other->device;
}

std::uint32_t busRead(std::uint32_t address, unsigned size) {
  BusClient* client = board().client;
  if (client != nullptr) client->beforeAccess();
  const Mapping* m = mappingAt(address);
  if (m == nullptr) {
    if (client != nullptr) client->unmapped(address);
    return 0;
  }
  return m->device->read(address - m->base, size);
}

void busWrite(std::uint32_t address, std::uint32_t value, unsigned size) {
  BusClient* client = board().client;
  if (client != nullptr) client->beforeAccess();
  const Mapping* m = mappingAt(address);
  if (m == nullptr) {
    if (client != nullptr) client->unmapped(address);
    return;
  }
  m->device->write(address - m->base, value, size);
  if (client != nullptr) client->afterWrite();
}

Time now() { return scheduler().now(); }

EventId schedule(Time when, Action&& action) {
  return scheduler().schedule(when, std::move(action));
}

void cancel(EventId id) { scheduler().cancel(id); }

void setIrqLine(int irq, bool high) { nvic().setLine(irq, high); }

void pulseIrq(int irq) {
  if (irq < 0 || irq >= Nvic::kExternalInterrupts) return;
  nvic().setPending(16 + irq);
}

void setCoreClockHz(std::uint32_t hz) { scheduler().setCoreClockHz(hz); }

std::uint32_t coreClockHz() { return scheduler().coreClockHz(); }

std::uint32_t peripheralClockHz(unsigned index) {
  const Board& b = board();
  return b.pclk ? b.pclk(index) : coreClockHz() / 4;
}

void setPeripheralClockProvider(PclkProvider provider) {
  board().pclk = std::move(provider);
}

void onPowerOn(std::function<void()> resetAction) {
  board().powerOnActions.push_back(std::move(resetAction));
}

void powerOn() {
  scheduler().reset();
  nvic().reset();
  sysTick().reset();
  setCoreClockHz(4'000'000);
  installNvic();
  installSysTick();
  for (auto& action : board().powerOnActions) action();
}

}  // namespace sim
