// The kernel's state laid out as the kernel lays it out, with tasks in
// every kind of list, for the gdb command that lists the tasks. Built
// twice: ready lists as a plain array, and each in an aligned slot of its
// own (VELTOR_READY_LIST_SLOTS).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"
#include "list.h"
#include "task.h"

namespace rtos {
namespace {

struct TCB {
  portSTACK_TYPE* volatile topOfStack;
  ListItem stateItem;
  ListItem eventItem;
  unsigned portBASE_TYPE priority;
  portSTACK_TYPE* stack;
  unsigned short stackDepth;
  char name[configMAX_TASK_NAME_LEN];
};

#ifdef VELTOR_READY_LIST_SLOTS
struct alignas(64) ReadyList {
  List list;
};
ReadyList readyLists[configMAX_PRIORITIES];
List* ready(unsigned p) { return &readyLists[p].list; }
unsigned int readyPriorities = 0;  // one bit per priority with a task
#else
List readyLists[configMAX_PRIORITIES];
List* ready(unsigned p) { return &readyLists[p]; }
#endif
List delayedListA;
List delayedListB;
List pendingReadyList;
List waitingForeverList;
List suspendedList;
volatile unsigned portBASE_TYPE numberOfTasks = 0;
TCB* idleTask = nullptr;

constexpr int kTasks = 8;
constexpr unsigned short kDepth = 40;
TCB tcbs[kTasks];
portSTACK_TYPE stacks[kTasks][kDepth];

TCB* makeTask(int i, const char* name, unsigned priority, unsigned unused) {
  TCB* tcb = &tcbs[i];
  tcb->priority = priority;
  tcb->stack = stacks[i];
  tcb->stackDepth = kDepth;
  std::strncpy(tcb->name, name, configMAX_TASK_NAME_LEN - 1);
  // The low `unused` words keep the fill; the words above were written.
  for (unsigned w = 0; w < kDepth; ++w) {
    stacks[i][w] = w < unused ? 0xa5a5a5a5U : 0x1000 + w;
  }
  listItemInit(&tcb->stateItem, tcb);
  listItemInit(&tcb->eventItem, tcb);
  ++numberOfTasks;
  return tcb;
}

}  // namespace
}  // namespace rtos

extern "C" {
void* volatile pxCurrentTCB = nullptr;

// The lists check their invariants; a broken one ends the program here.
void vPortAssertFailed(const char* pcFile, int iLine) {
  std::fprintf(stderr, "kernel assertion failed at %s:%d\n", pcFile, iLine);
  std::abort();
}

// gdb stops here, with the state complete.
__attribute__((noinline)) void fixtureReady(void) { asm volatile(""); }
}

int main() {
  using namespace rtos;
  for (unsigned p = 0; p < configMAX_PRIORITIES; ++p) listInit(ready(p));
  listInit(&delayedListA);
  listInit(&delayedListB);
  listInit(&pendingReadyList);
  listInit(&waitingForeverList);
  listInit(&suspendedList);

  idleTask = makeTask(0, "IDLE", 0, 30);
  listInsertEnd(ready(0), &idleTask->stateItem);
  TCB* runner = makeTask(1, "Runner", 3, 3);
  listInsertEnd(ready(3), &runner->stateItem);
  TCB* sibling = makeTask(2, "Sibling", 3, 17);
  listInsertEnd(ready(3), &sibling->stateItem);
  // Woken while the scheduler was held: still on the delayed list too.
  TCB* woken = makeTask(3, "Woken", 2, 21);
  woken->stateItem.value = 500;
  listInsertOrdered(&delayedListA, &woken->stateItem);
  listInsertEnd(&pendingReadyList, &woken->eventItem);
  TCB* parked = makeTask(4, "Parked", 2, 0);
  listInsertEnd(&suspendedList, &parked->stateItem);
  TCB* sleeper = makeTask(5, "NCProcessin", 1, 40);
  sleeper->stateItem.value = 7;
  listInsertOrdered(&delayedListB, &sleeper->stateItem);
  TCB* waiter = makeTask(6, "Waiter", 1, 12);
  listInsertEnd(&waitingForeverList, &waiter->stateItem);
  // Created, counted, but in none of the lists.
  makeTask(7, "Lost", 4, 5);
#ifdef VELTOR_READY_LIST_SLOTS
  readyPriorities = 1u << 0 | 1u << 3;
#endif
  pxCurrentTCB = runner;
  fixtureReady();
  return 0;
}
