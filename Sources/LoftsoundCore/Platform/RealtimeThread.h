#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace loftsound {

// Names the calling thread; the kernel keeps 15 characters, so longer names are cut there.
void setCurrentThreadName(std::string_view name);
std::string kernelThreadName(std::string_view name);

// Asks for a time-constrained schedule for the calling thread: SCHED_DEADLINE with the given
// runtime/deadline/period, else SCHED_FIFO, else nothing. Returns which one took; callers that
// follow the audio design ignore the result.
enum class RealtimePolicy { deadline, fifo, none };
RealtimePolicy makeCurrentThreadRealtime(double periodMs, double computationMs, double constraintMs);

// Starts a detached thread with the given name that runs `body`. Audio threads are never joined:
// they end when they see their stop flag after a wake-up.
void startDetachedThread(std::string name, std::function<void()> body);

} // namespace loftsound
