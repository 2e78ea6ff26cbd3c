/*
 * Routes the global forms of new defined here through allocate, which adds one to the calling
 * thread's count while that thread's counting() is set; the matching deletes free without
 * counting.
 */
#include "Support/CountedAllocations.h"

#include <cstdlib>
#include <new>

namespace loftsound::test {
bool& counting() {
    thread_local bool value = false;
    return value;
}
int& allocations() {
    thread_local int value = 0;
    return value;
}
} // namespace loftsound::test

namespace {
void* allocate(size_t size) {
    if (loftsound::test::counting()) ++loftsound::test::allocations();
    // malloc(0) may return null, which would be taken for exhausted memory, so a zero-byte request
    // asks for one byte.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
} // namespace

// Every plain form is replaced, so that each allocation and its release meet in malloc and free.
void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    // allocate reports failure by throwing, and an exception that left this noexcept function
    // would end the program.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    std::free(memory);
}
