#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace loftsound {

// Names the calling thread; the kernel keeps 15 characters, so longer names are cut there.
void setCurrentThreadName(std::string_view name);
std::string kernelThreadName(std::string_view name);

// Asks for a time-constrained schedule for the calling thread: SCHED_DEADLINE with `computationMs`
// of runtime in every `periodMs`, its deadline the period (see RealtimeThread.cpp), else SCHED_FIFO,
// else nothing. Returns which one took; callers that follow the audio design ignore the result.
enum class RealtimePolicy { deadline, fifo, none };
RealtimePolicy makeCurrentThreadRealtime(double periodMs, double computationMs);

// Starts a thread with the given name that runs `body`; an exception leaving `body` ends the
// thread alone, with a log line. The owner joins it (a run's threads are joined by its stop, so
// nothing of a run outlives it).
std::thread startNamedThread(std::string name, std::function<void()> body);

// Joins `thread` unless it is the calling thread (a thread never joins itself: it is detached and
// ends on its own). Does nothing for a thread that is not joinable.
void joinUnlessCurrent(std::thread& thread);

} // namespace loftsound
