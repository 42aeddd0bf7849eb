/* Start of the firmware on the emulated board, and its diagnostics.
 *
 * The link wraps the kernel's task creation and scheduler start (ld
 * --wrap): task creation records each task's handle and depth; the
 * scheduler start reads the emulator's command line, starts UART0 and,
 * when asked, the diagnostics:
 *
 *   --footprint      a diagnostic task feeds a start request to the PC
 *                    link, lets the trajectory run, then prints the heap
 *                    left after start-up and each task's stack high-water
 *                    mark on the console;
 *   --trace-console  every console write is announced on UART1 as
 *                    "<tick> <length>\n", so that the emulated time of
 *                    each console line can be read from outside.
 *
 * None of this runs on the chip. */
#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "main.h"
#include "portable.h"
#include "qemu_board.h"
#include "queue.h"
#include "semihosting.h"
#include "task.h"

extern "C" {
portBASE_TYPE __real_xTaskCreate(pdTASK_CODE pvTaskCode, const char* pcName,
                                 unsigned short usStackDepth,
                                 void* pvParameters,
                                 unsigned portBASE_TYPE uxPriority,
                                 xTaskHandle* pxCreatedTask);
void __real_vTaskStartScheduler(void);
}

namespace {

struct TaskRecord {
  xTaskHandle handle;
  unsigned short depth;
};

constexpr int kMaxTasks = 8;
TaskRecord tasks[kMaxTasks];
int taskCount = 0;

bool footprintMode = false;
bool traceConsole = false;

// Heap taken by the diagnostic task itself, so that the figure shows the
// firmware's own use.
size_t diagnosticHeapCost = 0;

constexpr unsigned short kDiagnosticStackWords = 256;
constexpr portTickType kRequestDelay = 100;
constexpr portTickType kRunTime = 1500;

// True when `argument` is one of the space-separated words of the line.
bool hasArgument(const char* commandLine, const char* argument) {
  const char* word = commandLine;
  while (*word != '\0') {
    size_t length = 0;
    while (word[length] != '\0' && word[length] != ' ') ++length;
    if (length == strlen(argument) && strncmp(word, argument, length) == 0) {
      return true;
    }
    word += length;
    while (*word == ' ') ++word;
  }
  return false;
}

// Read once, on first need: the first console write comes before the
// scheduler start.
void readCommandLine() {
  static bool read = false;
  if (read) return;
  read = true;
  static char commandLine[128];
  uint32_t block[2] = {reinterpret_cast<uint32_t>(commandLine),
                       sizeof(commandLine) - 1};
  if (semihosting_call(SYS_GET_CMDLINE, block) != 0) return;
  commandLine[sizeof(commandLine) - 1] = '\0';
  footprintMode = hasArgument(commandLine, "--footprint");
  traceConsole = hasArgument(commandLine, "--trace-console");
}

void diagnosticTask(void*) {
  // Everything the start-up allocates exists now: the idle task is made by
  // the scheduler start, before any task runs.
  const size_t heapAfterStart = xPortGetFreeHeapSize() + diagnosticHeapCost;
  vTaskDelay(kRequestDelay);
  static const char kStartRequest[] = ":010600000118\r\n";
  for (const char* c = kStartRequest; *c != '\0'; ++c) {
    xQueueSend(qCommDev, c, portMAX_DELAY);
  }
  vTaskDelay(kRunTime);
  const size_t lowest = xPortGetMinimumEverFreeHeapSize() + diagnosticHeapCost;
  printf("footprint heap after start-up: %u bytes free of %u, lowest %u\n",
         static_cast<unsigned>(heapAfterStart),
         static_cast<unsigned>(configTOTAL_HEAP_SIZE),
         static_cast<unsigned>(lowest));
  for (int i = 0; i < taskCount; ++i) {
    printf("footprint stack %s: depth %u words, high-water mark %u words\n",
           pcTaskGetTaskName(tasks[i].handle),
           static_cast<unsigned>(tasks[i].depth),
           static_cast<unsigned>(uxTaskGetStackHighWaterMark(tasks[i].handle)));
  }
  printf("footprint done\n");
  for (;;) {
    vTaskDelay(portMAX_DELAY);
  }
}

char* appendNumber(char* out, unsigned long value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

extern "C" {

portBASE_TYPE __wrap_xTaskCreate(pdTASK_CODE pvTaskCode, const char* pcName,
                                 unsigned short usStackDepth,
                                 void* pvParameters,
                                 unsigned portBASE_TYPE uxPriority,
                                 xTaskHandle* pxCreatedTask) {
  xTaskHandle handle = nullptr;
  portBASE_TYPE result = __real_xTaskCreate(pvTaskCode, pcName, usStackDepth,
                                            pvParameters, uxPriority, &handle);
  if (result == pdPASS && taskCount < kMaxTasks) {
    tasks[taskCount].handle = handle;
    tasks[taskCount].depth = usStackDepth;
    ++taskCount;
  }
  if (pxCreatedTask != nullptr) *pxCreatedTask = handle;
  return result;
}

void __wrap_vTaskStartScheduler(void) {
  readCommandLine();
  if (footprintMode) {
    const size_t before = xPortGetFreeHeapSize();
    __real_xTaskCreate(diagnosticTask, "Footprint", kDiagnosticStackWords,
                       nullptr, tskIDLE_PRIORITY, nullptr);
    diagnosticHeapCost = before - xPortGetFreeHeapSize();
  }
  qemu_uart0_start();
  __real_vTaskStartScheduler();
}

void vConsoleWriteHook(int fh, int len, int result) {
  (void)fh;
  readCommandLine();
  const int written = result >= 0 && result <= len ? len - result : 0;
  if (!traceConsole || written == 0) return;
  char record[32];
  char* p = appendNumber(
      record, xPortSchedulerRunning() != pdFALSE ? xTaskGetTickCount() : 0UL);
  *p++ = ' ';
  p = appendNumber(p, static_cast<unsigned long>(written));
  *p++ = '\n';
  *p = '\0';
  qemu_uart1_write(record);
}

}  // extern "C"
