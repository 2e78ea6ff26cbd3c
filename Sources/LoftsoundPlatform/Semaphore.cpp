/*
 * Waits on a POSIX semaphore, resuming when a signal handler interrupts.
 */
#include "LoftsoundPlatform/Semaphore.h"

#include <cerrno>
#include <ctime>

namespace loftsound {

void Semaphore::wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

bool Semaphore::wait(std::chrono::nanoseconds timeout) {
    timespec deadline{};
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so a retry after EINTR does not
    // lengthen the wait.
    clock_gettime(CLOCK_REALTIME, &deadline);
    const long long total = deadline.tv_nsec + timeout.count();
    // Carries whole seconds: 900,000,000 ns plus 250 ms gives one second and 150,000,000 ns.
    deadline.tv_sec += time_t(total / 1'000'000'000);
    deadline.tv_nsec = long(total % 1'000'000'000);
    int rc;
    while ((rc = sem_timedwait(&sem_, &deadline)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

} // namespace loftsound
