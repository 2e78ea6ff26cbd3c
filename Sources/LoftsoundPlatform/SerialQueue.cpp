#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/SerialQueueAsio.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace loftsound {

namespace {
// Exposes the handler teardown that ~io_context runs, so that a queue can drop pending work (and
// the references it holds) as soon as its thread has ended.
struct QueueContext : asio::io_context {
    using asio::io_context::shutdown;
};
} // namespace

struct SerialQueue::Impl {
    std::string label;
    QueueContext io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    std::once_flag stopOnce;
    std::mutex postLock;
    bool closed = false; // set once the thread has ended: later work is dropped at once

    // Every submission goes through here, so that nothing lands in the context after its final
    // teardown (work that held this Impl would then keep it alive forever).
    template <class Handler> bool post(Handler&& handler) {
        {
            std::lock_guard lock(postLock);
            if (!closed) {
                asio::post(io, std::forward<Handler>(handler));
                return true;
            }
        }
        return false; // the handler is destroyed by the caller, outside the lock
    }

    void runTask(const Work& work) {
        try {
            work();
        } catch (const std::exception& e) {
            Log::error(label + ": task failed: " + e.what());
        } catch (...) {
            Log::error(label + ": task failed");
        }
    }
};

namespace {

class TimerImpl final : public QueueTimer, public std::enable_shared_from_this<TimerImpl> {
public:
    TimerImpl(std::shared_ptr<SerialQueue::Impl> queue, SerialQueue::Duration interval, SerialQueue::Work work)
        : queue_(queue), timer_(queue->io), interval_(interval), work_(std::move(work)) {}

    void arm(SerialQueue::Duration delay) {
        // Arming touches the asio timer, which belongs to the queue's thread.
        queue_->post([self = shared_from_this(), delay] {
            if (self->cancelled_) return;
            self->timer_.expires_after(delay);
            self->wait();
        });
    }

    void cancel() override {
        cancelled_ = true;
        queue_->post([self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    void wait() {
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec || self->cancelled_) return;
            self->queue_->runTask(self->work_);
            if (self->interval_ > SerialQueue::Duration::zero() && !self->cancelled_) {
                self->timer_.expires_at(self->timer_.expiry() + self->interval_);
                // A queue that fell behind skips the missed firings rather than bursting them.
                const auto now = std::chrono::steady_clock::now();
                if (self->timer_.expiry() < now) self->timer_.expires_at(now + self->interval_);
                self->wait();
            }
        });
    }

    std::shared_ptr<SerialQueue::Impl> queue_;
    asio::steady_timer timer_;
    SerialQueue::Duration interval_;
    SerialQueue::Work work_;
    std::atomic<bool> cancelled_{false};
};

} // namespace

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    std::promise<void> started;
    auto ready = started.get_future();
    // The thread holds the Impl, so a queue released on its own thread outlives its last task.
    impl_->thread = std::thread([impl = impl_, &started] {
        setCurrentThreadName(impl->label);
        impl->threadId = std::this_thread::get_id();
        started.set_value();
        for (;;) {
            try {
                impl->io.run();
                break;
            } catch (const std::exception& e) {
                Log::error(impl->label + ": " + e.what());
            }
        }
        // Pending handlers may hold timers that hold this Impl: drop them now that nothing runs.
        {
            std::lock_guard lock(impl->postLock);
            impl->closed = true;
        }
        impl->io.shutdown();
    });
    ready.wait();
}

SerialQueue::~SerialQueue() {
    stop();
    if (impl_->thread.joinable()) {
        if (isCurrent())
            impl_->thread.detach();
        else
            impl_->thread.join();
    }
}

const std::string& SerialQueue::label() const { return impl_->label; }

bool SerialQueue::isCurrent() const { return impl_->threadId.load() == std::this_thread::get_id(); }

void SerialQueue::async(Work work) {
    impl_->post([impl = impl_.get(), work = std::move(work)] { impl->runTask(work); });
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) throw std::logic_error("SerialQueue::sync called on its own queue " + impl_->label);
    // Work dropped by a stopping queue destroys the promise unfulfilled, which ends the wait.
    std::promise<void> promise;
    auto future = promise.get_future();
    const bool posted = impl_->post([&work, done = std::move(promise)]() mutable {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (!posted) throw std::runtime_error("SerialQueue " + impl_->label + " is stopped");
    try {
        future.get();
    } catch (const std::future_error&) {
        throw std::runtime_error("SerialQueue " + impl_->label + " is stopped");
    }
}

std::shared_ptr<QueueTimer> SerialQueue::after(Duration delay, Work work) {
    auto timer = std::make_shared<TimerImpl>(impl_, Duration::zero(), std::move(work));
    timer->arm(delay);
    return timer;
}

std::shared_ptr<QueueTimer> SerialQueue::repeating(Duration initialDelay, Duration interval, Work work) {
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    auto timer = std::make_shared<TimerImpl>(impl_, interval, std::move(work));
    timer->arm(initialDelay);
    return timer;
}

void SerialQueue::stop() {
    std::call_once(impl_->stopOnce, [this] {
        impl_->guard.reset();
        impl_->io.stop();
    });
}

asio::io_context& ioContext(SerialQueue& queue) { return queue.impl().io; }

} // namespace loftsound
