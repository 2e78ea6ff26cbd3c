#pragma once

// Counts the allocations a thread makes while its `counting` is set, for tests that show a path
// allocates nothing (a real-time thread's). CountedAllocations.cpp replaces the global operator new
// and delete: add it to the test executable's sources, once.
namespace loftsound::test {

extern thread_local bool counting;
extern thread_local int allocations;

} // namespace loftsound::test
