/*
 * Sets up the mutex so that a low-priority holder is raised to its highest waiter's priority until
 * it unlocks.
 */
#include "LoftsoundPlatform/PILock.h"

namespace loftsound {

PILock::PILock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

PILock::~PILock() { pthread_mutex_destroy(&mutex_); }

} // namespace loftsound
