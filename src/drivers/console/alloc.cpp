// The standard library's allocation entry points, served by the kernel
// heap so that the firmware has one heap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "FreeRTOS.h"
#include "portable.h"

struct _reent;

namespace {

// The kernel heap's block header: every block handed out is preceded by it,
// and its second field is the block's size in bytes, header included.
struct xBlockLink {
  xBlockLink* pxNextFreeBlock;
  size_t xBlockSize;
};
constexpr size_t heapSTRUCT_SIZE = 16;
static_assert(sizeof(xBlockLink) <= heapSTRUCT_SIZE, "block header layout");

}  // namespace

extern "C" {

void* _malloc_r(struct _reent* re, size_t size) {
  (void)re;
  return pvPortMalloc(size);
}

void _free_r(struct _reent* re, void* ptr) {
  (void)re;
  vPortFree(ptr);
}

void* _calloc_r(struct _reent* re, size_t num, size_t size) {
  (void)re;
  if (size != 0 && num > SIZE_MAX / size) {
    return NULL;
  }
  void* block = pvPortMalloc(num * size);
  if (block != NULL) {
    memset(block, 0, num * size);
  }
  return block;
}

void* _realloc_r(struct _reent* re, void* oldAddr, size_t newSize) {
  if (oldAddr == NULL) {
    return _malloc_r(re, newSize);
  }
  void* newAddr = pvPortMalloc(newSize);
  if (newAddr == NULL) {
    return NULL;
  }
  const xBlockLink* block = reinterpret_cast<const xBlockLink*>(
      static_cast<unsigned char*>(oldAddr) - heapSTRUCT_SIZE);
  const size_t capacity = block->xBlockSize - heapSTRUCT_SIZE;
  memcpy(newAddr, oldAddr, newSize < capacity ? newSize : capacity);
  vPortFree(oldAddr);
  return newAddr;
}

}  // extern "C"
