#include "pclink_support.h"

#include <unistd.h>

#include <cstdio>

#include "FreeRTOS.h"
#include "basic_io.h"
#include "controlador_trajetoria.h"
#include "main.h"
#include "modbus.h"
#include "queue.h"
#include "quillet.h"
#include "uart.h"

// ---- Double of the console ---------------------------------------------

extern "C" {

void vPrintString(const char* pcString) { std::fputs(pcString, stdout); }
}

// ---- Console capture -----------------------------------------------------

std::string captureConsole(const std::function<void()>& work) {
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  int saved = dup(fileno(stdout));
  dup2(fileno(file), fileno(stdout));

  work();

  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string text;
  std::rewind(file);
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.append(chunk, n);
  }
  std::fclose(file);
  return text;
}

// ---- Feeding the link ----------------------------------------------------

std::string traceOf(const std::string& chars) {
  std::string trace;
  char line[16];
  for (unsigned char c : chars) {
    std::snprintf(line, sizeof line, "got %x\n", static_cast<unsigned>(c));
    trace += line;
  }
  return trace;
}

void PcLinkTest::SetUp() {
  fakeUart = FakeUart();
  qControlCommands = xQueueCreate(CONTROL_Q_SIZE, sizeof(trj_Data));
  qCommDev = xQueueCreate(DEV_Q_SIZE, 1);
  ASSERT_NE(qControlCommands, nullptr);
  ASSERT_NE(qCommDev, nullptr);
  stt_setX(0.0f);
  stt_setY(0.0f);
  stt_setZ(0.0f);
  stt_setCurrentLine(0);
  com_init();
}

void PcLinkTest::TearDown() {
  vQueueDelete(qControlCommands);
  vQueueDelete(qCommDev);
  qControlCommands = nullptr;
  qCommDev = nullptr;
}

std::string PcLinkTest::feed(const std::string& chars, void (*step)(void)) {
  bool delivered = true;
  std::string text = captureConsole([&] {
    for (unsigned char c : chars) {
      if (_mode == DEVELOPMENT_MODE) {
        /* One character at a time, so the queue is never full and the
         * link's receive never waits. */
        if (xQueueSend(qCommDev, &c, 0) != pdTRUE) {
          delivered = false;
          break;
        }
      } else {
        fakeUart.rx.push_back(c);
      }
      step();
    }
  });
  EXPECT_TRUE(delivered);
  return text;
}

std::string PcLinkTest::send(const std::string& chars) {
  return feed(chars, com_executeCommunication);
}

std::string PcLinkTest::receive(const std::string& chars) {
  return feed(chars, receiveMessage);
}

std::string PcLinkTest::poll() {
  return captureConsole([] { com_executeCommunication(); });
}
