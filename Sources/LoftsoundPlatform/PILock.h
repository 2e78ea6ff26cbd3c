#pragma once

#include <pthread.h>

namespace loftsound {

// A short, priority-inheriting mutex for state that real-time threads share with ordinary ones.
// BasicLockable, so std::lock_guard and std::unique_lock work with it. Never held across an
// allocation, I/O or a callback.
class PILock {
public:
    PILock();
    ~PILock();
    PILock(const PILock&) = delete;
    PILock& operator=(const PILock&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

} // namespace loftsound
