// Counts heap allocations made through operator new while armed, so a test can show that a
// per-buffer path makes none. Linking allocation_counter.cpp replaces the global allocator for
// the whole executable, so only test executables of their own link it.
#pragma once

namespace kavren::test {

class AllocationCount {
 public:
  AllocationCount();   // starts counting from zero
  ~AllocationCount();  // stops counting
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  long count() const;

  // Allocations of the calling thread are never counted: a test double or the test's own thread
  // may allocate while the code under test must not.
  static void exemptThisThread();
};

}  // namespace kavren::test
