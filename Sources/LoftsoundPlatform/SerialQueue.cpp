#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/SerialQueueAsio.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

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

namespace {

// The waiter's side of one `sync`. The work's exception is handed over under the lock, and the
// queue's thread keeps no reference to it once the waiter can wake: the waiter holds it last and
// frees it on its own thread (a promise kept by the finished task would free it on the queue's
// thread, through reference counts that a race detector cannot see).
struct SyncCall {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    bool ran = false;
    std::exception_ptr error;
};

// Ends the call: with the work's outcome when the task runs, or unrun when a stopping queue
// destroys the task. It touches the call only until it has ended it, and notifies under the lock:
// the call lives on the waiter's stack, which may be gone once the lock is let go.
class SyncCallEnd {
public:
    explicit SyncCallEnd(SyncCall* call) : call_(call) {}
    SyncCallEnd(SyncCallEnd&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    SyncCallEnd& operator=(SyncCallEnd&&) = delete;
    ~SyncCallEnd() {
        if (call_) end(false, nullptr);
    }

    void end(bool ran, std::exception_ptr error) {
        SyncCall* call = std::exchange(call_, nullptr);
        std::lock_guard guard(call->lock);
        call->ended = true;
        call->ran = ran;
        call->error = std::move(error);
        call->changed.notify_all();
    }

private:
    SyncCall* call_;
};

} // namespace

const std::string& SerialQueue::label() const { return impl_->label; }

bool SerialQueue::isCurrent() const { return impl_->threadId.load() == std::this_thread::get_id(); }

void SerialQueue::async(Work work) {
    impl_->post([impl = impl_.get(), work = std::move(work)] { impl->runTask(work); });
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) throw std::logic_error("SerialQueue::sync called on its own queue " + impl_->label);
    SyncCall call;
    const bool posted = impl_->post([&work, end = SyncCallEnd(&call)]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        end.end(true, std::move(error));
    });
    if (!posted) throw std::runtime_error("SerialQueue " + impl_->label + " is stopped");
    std::unique_lock guard(call.lock);
    call.changed.wait(guard, [&] { return call.ended; });
    if (!call.ran) throw std::runtime_error("SerialQueue " + impl_->label + " is stopped");
    if (call.error) std::rethrow_exception(std::exchange(call.error, nullptr));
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
