// The kernel heap, called directly (no scheduler needed): sizes, alignment,
// no-fit, reuse of freed blocks and the block header.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "FreeRTOS.h"
#include "portable.h"

namespace {

size_t blockSizeOf(void* p) {
  // The header's second word is the block's size, header included.
  return reinterpret_cast<size_t*>(static_cast<unsigned char*>(p) - 16)[1];
}

TEST(Heap, ZeroBytesGiveNull) { EXPECT_EQ(pvPortMalloc(0), nullptr); }

TEST(Heap, FreeingNullDoesNothing) {
  const size_t before = xPortGetFreeHeapSize();
  vPortFree(nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), before);
}

TEST(Heap, PayloadsAreEightByteAlignedAndHeaderHoldsTheBlockSize) {
  struct Case {
    size_t wanted;
    size_t block;
  };
  const Case cases[] = {{1, 24},  {8, 24},    {9, 32},
                        {16, 32}, {100, 120}, {1024, 1040}};
  for (const Case& c : cases) {
    void* p = pvPortMalloc(c.wanted);
    ASSERT_NE(p, nullptr) << c.wanted;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << c.wanted;
    EXPECT_EQ(blockSizeOf(p), c.block) << c.wanted;
    vPortFree(p);
  }
}

TEST(Heap, RequestThatDoesNotFitGivesNullAndTakesNothing) {
  const size_t before = xPortGetFreeHeapSize();
  EXPECT_EQ(pvPortMalloc(static_cast<size_t>(configTOTAL_HEAP_SIZE)), nullptr);
  EXPECT_EQ(pvPortMalloc(before), nullptr);  // the header does not fit
  EXPECT_EQ(pvPortMalloc(static_cast<size_t>(-1)), nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), before);
}

TEST(Heap, FreedBlockServesTheNextRequestOfItsSize) {
  void* a = pvPortMalloc(200);
  void* b = pvPortMalloc(200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const size_t afterBoth = xPortGetFreeHeapSize();
  vPortFree(a);
  EXPECT_EQ(xPortGetFreeHeapSize(), afterBoth + 216);
  void* c = pvPortMalloc(200);
  EXPECT_EQ(c, a);
  vPortFree(b);
  vPortFree(c);
}

TEST(Heap, FillsUpAndAccountsForEveryByte) {
  std::vector<void*> blocks;
  const size_t start = xPortGetFreeHeapSize();
  for (;;) {
    void* p = pvPortMalloc(512);
    if (p == nullptr) break;
    blocks.push_back(p);
  }
  EXPECT_GT(blocks.size(), 30u);
  EXPECT_EQ(start - xPortGetFreeHeapSize(), blocks.size() * 528);
  for (void* p : blocks) vPortFree(p);
  EXPECT_EQ(xPortGetFreeHeapSize(), start);
}

}  // namespace
