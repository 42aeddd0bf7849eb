// Kernel heap: one static array, blocks kept in a free list ordered by size
// (the first that fits is the best fit), split when the rest is worth
// keeping; freed blocks are not merged. Every block starts with a 16-byte
// header whose second field is the block's size, header included; payloads
// are 8-byte aligned.
#include <string.h>

#include "FreeRTOS.h"
#include "portable.h"
#include "task.h"

namespace {

struct xBlockLink {
  xBlockLink* pxNextFreeBlock;
  size_t xBlockSize;
};

constexpr size_t heapSTRUCT_SIZE = 16;
// The heap's size as a size_t (the configuration gives an int expression).
constexpr size_t kHeapSize = static_cast<size_t>(configTOTAL_HEAP_SIZE);
constexpr size_t kAlignMask = portBYTE_ALIGNMENT - 1;
constexpr size_t kMinimumBlockSize = heapSTRUCT_SIZE * 2;
static_assert(sizeof(xBlockLink) <= heapSTRUCT_SIZE, "block header");
static_assert(kHeapSize % portBYTE_ALIGNMENT == 0, "heap size");

alignas(portBYTE_ALIGNMENT) unsigned char ucHeap[kHeapSize];

xBlockLink xStart;
xBlockLink xEnd;
size_t xFreeBytesRemaining = kHeapSize;
size_t xMinimumEverFree = kHeapSize;
bool heapInitialised = false;

void insertFreeBlock(xBlockLink* block) {
  xBlockLink* it = &xStart;
  while (it->pxNextFreeBlock->xBlockSize < block->xBlockSize) {
    it = it->pxNextFreeBlock;
  }
  block->pxNextFreeBlock = it->pxNextFreeBlock;
  it->pxNextFreeBlock = block;
}

void initialiseHeap() {
  xStart.pxNextFreeBlock = reinterpret_cast<xBlockLink*>(ucHeap);
  xStart.xBlockSize = 0;
  xEnd.xBlockSize = kHeapSize;
  xEnd.pxNextFreeBlock = nullptr;
  xBlockLink* first = reinterpret_cast<xBlockLink*>(ucHeap);
  first->xBlockSize = kHeapSize;
  first->pxNextFreeBlock = &xEnd;
  heapInitialised = true;
}

}  // namespace

extern "C" {

void* pvPortMalloc(size_t xWantedSize) {
  if (xWantedSize == 0 || xWantedSize > kHeapSize - heapSTRUCT_SIZE) {
    return nullptr;
  }
  size_t blockSize = xWantedSize + heapSTRUCT_SIZE;
  blockSize = (blockSize + kAlignMask) & ~kAlignMask;

  void* result = nullptr;
  vTaskSuspendAll();
  if (!heapInitialised) {
    initialiseHeap();
  }
  if (blockSize <= kHeapSize) {
    xBlockLink* previous = &xStart;
    xBlockLink* block = xStart.pxNextFreeBlock;
    while (block->xBlockSize < blockSize && block->pxNextFreeBlock != nullptr) {
      previous = block;
      block = block->pxNextFreeBlock;
    }
    if (block != &xEnd) {
      result = reinterpret_cast<unsigned char*>(block) + heapSTRUCT_SIZE;
      previous->pxNextFreeBlock = block->pxNextFreeBlock;
      if (block->xBlockSize - blockSize > kMinimumBlockSize) {
        xBlockLink* rest = reinterpret_cast<xBlockLink*>(
            reinterpret_cast<unsigned char*>(block) + blockSize);
        rest->xBlockSize = block->xBlockSize - blockSize;
        block->xBlockSize = blockSize;
        insertFreeBlock(rest);
      }
      xFreeBytesRemaining -= block->xBlockSize;
      if (xFreeBytesRemaining < xMinimumEverFree) {
        xMinimumEverFree = xFreeBytesRemaining;
      }
    }
  }
  xTaskResumeAll();
  return result;
}

void vPortFree(void* pv) {
  if (pv == nullptr) {
    return;
  }
  xBlockLink* block = reinterpret_cast<xBlockLink*>(
      static_cast<unsigned char*>(pv) - heapSTRUCT_SIZE);
  vTaskSuspendAll();
  insertFreeBlock(block);
  xFreeBytesRemaining += block->xBlockSize;
  xTaskResumeAll();
}

size_t xPortGetFreeHeapSize(void) { return xFreeBytesRemaining; }

size_t xPortGetMinimumEverFreeHeapSize(void) { return xMinimumEverFree; }

}  // extern "C"
