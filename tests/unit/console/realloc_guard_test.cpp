// The standard library's realloc inside the one static heap: a block that
// grows copies its old payload and reads nothing of the block after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FreeRTOS.h"
#include "portable.h"

struct _reent;
extern "C" {
void* _malloc_r(struct _reent*, size_t);
void _free_r(struct _reent*, void*);
void* _realloc_r(struct _reent*, void*, size_t);
}

namespace {

constexpr size_t kHeader = 16;  // the heap's block header
constexpr unsigned char kGuard[] = {'G', 'u', 'A', 'r', 'D', 0xC3, 0x5A, 0xE1};

void fillGuard(unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = kGuard[i % sizeof kGuard];
}

bool holdsGuard(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != kGuard[i % sizeof kGuard]) return false;
  }
  return true;
}

bool containsGuard(const unsigned char* p, size_t n) {
  for (size_t i = 0; i + sizeof kGuard <= n; ++i) {
    if (std::memcmp(p + i, kGuard, sizeof kGuard) == 0) return true;
  }
  return false;
}

TEST(Alloc, GrowingBlockReadsNothingPastItsOldPayload) {
  // An 8-byte block with a guarded block right behind it in the heap (the
  // heap hands out blocks by size, so keep taking pairs until one pair is
  // adjacent) and a guarded block in front of it.
  std::vector<void*> spare;
  unsigned char* front = static_cast<unsigned char*>(_malloc_r(nullptr, 24));
  ASSERT_NE(front, nullptr);
  fillGuard(front, 24);
  unsigned char* old = nullptr;
  unsigned char* behind = nullptr;
  for (int i = 0; i < 400 && behind == nullptr; ++i) {
    auto* a = static_cast<unsigned char*>(_malloc_r(nullptr, 8));
    auto* b = static_cast<unsigned char*>(_malloc_r(nullptr, 24));
    if (a == nullptr || b == nullptr) {
      if (a != nullptr) spare.push_back(a);
      if (b != nullptr) spare.push_back(b);
      break;
    }
    if (b == a + 8 + kHeader) {
      old = a;
      behind = b;
    } else {
      spare.push_back(a);
      spare.push_back(b);
    }
  }
  for (void* p : spare) _free_r(nullptr, p);
  ASSERT_NE(behind, nullptr) << "no adjacent pair of blocks";
  std::copy_n("payload!", 8, old);
  fillGuard(behind, 24);

  auto* grown = static_cast<unsigned char*>(_realloc_r(nullptr, old, 64));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "payload!", 8), 0);
  // Nothing of the neighbour's payload came along.
  EXPECT_FALSE(containsGuard(grown, 64));
  // And both neighbours are intact.
  EXPECT_TRUE(holdsGuard(behind, 24));
  EXPECT_TRUE(holdsGuard(front, 24));
  _free_r(nullptr, grown);
  _free_r(nullptr, behind);
  _free_r(nullptr, front);
}

}  // namespace
