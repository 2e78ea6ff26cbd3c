#pragma once

// Counts the allocations a thread makes while its `counting()` is set, for tests that show a path
// allocates nothing (a real-time thread's). CountedAllocations.cpp replaces the global operator new
// and delete: add it to the test executable's sources, once. Both are the calling thread's own
// (functions, not extern thread_local variables, which the undefined-behaviour sanitizer of GCC 12
// reports as null when they are defined in another file).
namespace loftsound::test {

bool& counting();
int& allocations();

} // namespace loftsound::test
