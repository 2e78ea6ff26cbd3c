#pragma once

#include <chrono>
#include <semaphore.h>

namespace loftsound {

// A plain counting semaphore (POSIX), safe to signal from a real-time thread.
class Semaphore {
public:
    explicit Semaphore(unsigned initial = 0) { sem_init(&sem_, 0, initial); }
    ~Semaphore() { sem_destroy(&sem_); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal() { sem_post(&sem_); }
    void wait();
    // Returns false when the timeout passed without a signal.
    bool wait(std::chrono::nanoseconds timeout);

private:
    sem_t sem_;
};

} // namespace loftsound
