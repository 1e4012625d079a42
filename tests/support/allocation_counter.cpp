#include "support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
thread_local bool tExempt = false;
}  // namespace

void* operator new(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed) && !tExempt) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// GCC pairs the inlined new and delete above and below as mismatched; they are a matched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace kavren::test {

AllocationCount::AllocationCount() {
  gAllocations = 0;
  gCounting = true;
}

AllocationCount::~AllocationCount() {
  gCounting = false;
}

long AllocationCount::count() const {
  return gAllocations.load();
}

void AllocationCount::exemptThisThread() {
  tExempt = true;
}

}  // namespace kavren::test
