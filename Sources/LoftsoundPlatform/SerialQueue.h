#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace loftsound {

class QueueTimer;

// One named thread that runs submitted work in order (the design's serial dispatch queue).
// Backed by an io_context with a work guard, so network objects can live on it too
// (see SerialQueueAsio.h). Work that throws is caught and logged; the queue carries on.
class SerialQueue {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    // `label` is the queue's name as the design gives it ("loftsound.server"); the kernel thread
    // name is its first 15 characters.
    explicit SerialQueue(std::string label);
    // Stops the thread and waits for it, unless called on the queue itself, where it detaches.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    bool isCurrent() const;

    void async(Work work);
    // Runs `work` on the queue and waits for it; rethrows what it threw. Refuses (throws
    // std::logic_error) when called on the queue itself, which would deadlock.
    void sync(const Work& work);
    template <class F> auto syncResult(F&& f) -> decltype(f()) {
        if constexpr (std::is_void_v<decltype(f())>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<decltype(f())> result;
            sync([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // Runs `work` once after `delay`; the returned timer cancels it.
    std::shared_ptr<QueueTimer> after(Duration delay, Work work);
    // Runs `work` every `interval`, first after `initialDelay`, until cancelled.
    std::shared_ptr<QueueTimer> repeating(Duration initialDelay, Duration interval, Work work);

    // Stops taking work and ends the thread; pending work is dropped. Safe to call twice and from
    // any thread; from the queue's own thread it only asks the loop to end.
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// A one-shot or repeating timer on a SerialQueue. Cancelling is safe from any thread; a firing
// already running on the queue completes, later ones never start.
class QueueTimer {
public:
    virtual ~QueueTimer() = default;
    virtual void cancel() = 0;
};

} // namespace loftsound
