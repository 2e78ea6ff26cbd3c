#include "LoftsoundCore/Wire/ConnectionAsio.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundPlatform/SerialQueueAsio.h"
#include "LoftsoundCore/Wire/Listener.h"

#include <asio/buffer.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <span>

#include <sys/socket.h>
#include <sys/uio.h>

#if LOFTSOUND_HAS_IO_URING
#include <liburing.h>
#endif

namespace loftsound {

namespace {
// Reads hand at most this much to the server's queue at a time.
constexpr size_t readSize = 65536;
// One gathered write takes at most this many queued messages...
constexpr size_t maxBatch = 256;
// ... and, on TLS, at most this many bytes (a few records).
constexpr size_t tlsGatherBytes = 65536;
// How long a closing connection reads and discards what the peer still sends.
constexpr auto drainTime = std::chrono::milliseconds(1000);
} // namespace

void Connection::sendCounted(const SharedBytes& bytes, std::shared_ptr<SendState> counter, SendBatch*) {
    const auto size = bytes ? int64_t(bytes->size()) : 0;
    send(bytes,
         [counter = std::move(counter), size](const std::error_code&) { counter->complete(size); });
}

TCPConnection::Item::~Item() {
    if (completion || counter) fire(asio::error::operation_aborted);
}

void TCPConnection::Item::fire(const std::error_code& error) {
    if (auto once = std::move(counter)) {
        counter = nullptr;
        once->complete(bytes ? int64_t(bytes->size()) : 0);
        return;
    }
    auto once = std::move(completion);
    completion = nullptr;
    if (once) once(error);
}

TCPConnection::TCPConnection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                             std::shared_ptr<SerialQueue> network, std::shared_ptr<SerialQueue> queue)
    : network_(std::move(network)), queue_(std::move(queue)), sslContext_(std::move(tls)),
      socket_(std::move(socket)), timer_(socket_.get_executor()), readBuffer_(readSize) {
    if (sslContext_) tls_.emplace(socket_, *sslContext_);
    std::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        peerLabel_ = remote.address().to_string();
        peerPort_ = remote.port();
    }
}

std::shared_ptr<TCPConnection> TCPConnection::make(asio::ip::tcp::socket socket,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   std::shared_ptr<SerialQueue> network,
                                                   std::shared_ptr<SerialQueue> queue,
                                                   std::shared_ptr<ConnectionTracker> tracker) {
    static std::atomic<uint64_t> nextKey{1};
    auto connection = std::make_shared<TCPConnection>(std::move(socket), std::move(tls), std::move(network),
                                                      std::move(queue));
    if (tracker) {
        connection->trackerKey_ = nextKey++;
        connection->tracker_ = std::move(tracker);
        connection->tracker_->add(connection->trackerKey_, connection);
    }
    return connection;
}

TCPConnection::~TCPConnection() {
    // Whatever is still queued completes through Item's destructor.
    std::error_code ignored;
    socket_.close(ignored);
    if (tracker_) tracker_->remove(trackerKey_);
}

template <class F> void TCPConnection::withStream(F&& f) {
    if (tls_)
        f(*tls_);
    else
        f(socket_);
}

void TCPConnection::handshake(int timeoutSeconds, std::function<void(bool)> done) {
    if (!tls_) {
        done(true);
        return;
    }
    timer_.expires_after(std::chrono::seconds(timeoutSeconds));
    timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            std::error_code ignored;
            self->socket_.close(ignored); // the handshake then fails
        }
    });
    handshaking_ = true;
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this(), done = std::move(done)](const std::error_code& ec) {
                              self->handshaking_ = false;
                              self->timer_.cancel();
                              done(!ec && self->phase_ == Phase::open);
                          });
}

void TCPConnection::start(ReceiveHandler onReceive) {
    onReceive_ = std::move(onReceive);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readNext(); });
}

// ---- sending ------------------------------------------------------------------------------

void TCPConnection::send(SharedBytes bytes, SendCompletion completion) {
    enqueue(Item(std::move(bytes), std::move(completion)), nullptr, 0);
}

void TCPConnection::sendCounted(const SharedBytes& bytes, std::shared_ptr<SendState> counter, SendBatch* batch) {
    if (!batch) {
        enqueue(Item(bytes, std::move(counter)), nullptr, 0);
        return;
    }
    const size_t entry = batch->entry(network_);
    enqueue(Item(batch->share(entry, bytes), std::move(counter)), batch, entry);
}

void TCPConnection::enqueue(Item&& item, SendBatch* batch, size_t batchEntry) {
    std::unique_lock lock(sendLock_);
    if (closed_ || !item.bytes) {
        const std::error_code refused =
            closed_ ? asio::error::operation_aborted : asio::error::invalid_argument;
        lock.unlock();
        item.fire(refused);
        return;
    }
    queuedBytes_ += item.bytes->size();
    queued_.push_back(std::move(item));
    if (writing_ || kickPosted_) return;
    kickPosted_ = true;
    lock.unlock();
    if (batch)
        batch->add(batchEntry, shared_from_this());
    else
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->kick(); });
}

SendBatch::~SendBatch() {
    flush();
}

// Each network thread with connections in the batch is woken once, directly: the delivering
// threads (the outputs', the encoders') are not real-time, so the wake-ups cost nobody's deadline,
// and a thread woken by another network thread would start its writes one hop later.
void SendBatch::flush() {
    for (size_t i = 0; i < threads_.size(); ++i)
        flush(i);
}

size_t SendBatch::entry(const std::shared_ptr<SerialQueue>& thread) {
    if (last_ < threads_.size() && threads_[last_].thread == thread) return last_;
    size_t index = 0;
    while (index < threads_.size() && threads_[index].thread != thread)
        ++index;
    if (index == threads_.size()) threads_.push_back({thread, {}, nullptr, nullptr});
    last_ = index;
    return index;
}

const SharedBytes& SendBatch::share(size_t index, const SharedBytes& bytes) {
    if (!bytes) return bytes;
    auto& entry = threads_[index];
    if (entry.shared != bytes.get()) {
        // A count of its own that keeps the frame: made once per frame and network thread.
        entry.reference = SharedBytes(bytes.get(), [keep = bytes](const std::vector<uint8_t>*) {});
        entry.shared = bytes.get();
    }
    return entry.reference;
}

void SendBatch::add(size_t index, std::shared_ptr<TCPConnection> connection) {
    threads_[index].connections.push_back(std::move(connection));
    if (threads_[index].connections.size() < flushEvery) return;
    flush(index);
}

void SendBatch::flush(size_t index) {
    auto& entry = threads_[index];
    if (entry.connections.empty()) return;
    asio::post(ioContext(*entry.thread),
               [connections = std::move(entry.connections)] { TCPConnection::kickAll(connections); });
    entry.connections = {};
}

#if LOFTSOUND_HAS_IO_URING
namespace {
// One submission ring per network thread, made on its first batch: the writes of one batch go to
// the kernel in one system call. Null where io_uring is unavailable (an old kernel, a sandbox).
struct SendRing {
    static constexpr unsigned entries = 256;
    io_uring ring{};
    bool usable = false; // made, and no submission has failed
    std::vector<TCPConnection*> writing;
    std::vector<ssize_t> results;
    SendRing() {
        // Only this thread submits; its completions need no interrupt of the thread.
        made = io_uring_queue_init(entries, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN) == 0 ||
               io_uring_queue_init(entries, &ring, 0) == 0;
        if (!made) return;
        // A kernel too old to send through the ring says so here, not in every write's result.
        io_uring_probe* probe = io_uring_get_probe_ring(&ring);
        usable = probe && io_uring_opcode_supported(probe, IORING_OP_SENDMSG);
        if (probe) io_uring_free_probe(probe);
    }
    SendRing(const SendRing&) = delete;
    SendRing& operator=(const SendRing&) = delete;
    ~SendRing() {
        if (made) io_uring_queue_exit(&ring);
    }

    static SendRing* forThisThread() {
        thread_local SendRing ring;
        return ring.usable ? &ring : nullptr;
    }

private:
    bool made = false;
};
} // namespace
#endif

// Network thread: starts the writes of a batch's connections. Each plain socket's write is one
// sendmsg with MSG_DONTWAIT, as in kick; with io_uring they are submitted together, one system
// call for the whole batch, and all complete within it (MSG_DONTWAIT: a full socket answers
// EAGAIN at once instead of waiting), so that they finish exactly as kick's do.
void TCPConnection::kickAll(const std::vector<std::shared_ptr<TCPConnection>>& connections) {
#if LOFTSOUND_HAS_IO_URING
    SendRing* ring = connections.size() > 1 ? SendRing::forThisThread() : nullptr;
    if (ring) {
        size_t next = 0;
        while (next < connections.size()) {
            if (!ring->usable) {
                for (; next < connections.size(); ++next)
                    connections[next]->kick();
                return;
            }
            ring->writing.clear();
            for (; next < connections.size() && ring->writing.size() < SendRing::entries; ++next) {
                TCPConnection& connection = *connections[next];
                if (!connection.startWrite()) continue;
                io_uring_sqe* entry = io_uring_get_sqe(&ring->ring);
                io_uring_prep_sendmsg(entry, connection.socket_.native_handle(), &connection.writeMessage_,
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
                io_uring_sqe_set_data64(entry, ring->writing.size());
                ring->writing.push_back(&connection);
            }
            const size_t count = ring->writing.size();
            if (count == 0) continue;
            ring->results.assign(count, -EAGAIN);
            int submitted = io_uring_submit(&ring->ring);
            while (submitted == -EINTR)
                submitted = io_uring_submit(&ring->ring);
            // The kernel takes the entries in order; any it did not take are written below as
            // "nothing taken" (through the reactor), and the ring is not entered again, so that
            // they can never go out a second time.
            if (submitted != int(count)) ring->usable = false;
            // A submitted write whose outcome is never read fails its connection (below): written
            // again, its bytes could go out twice.
            for (int i = 0; i < std::min(std::max(submitted, 0), int(count)); ++i)
                ring->results[size_t(i)] = -ECANCELED;
            for (int reaped = 0; reaped < std::max(submitted, 0); ++reaped) {
                io_uring_cqe* completion = nullptr;
                int waited = io_uring_wait_cqe(&ring->ring, &completion);
                while (waited == -EINTR)
                    waited = io_uring_wait_cqe(&ring->ring, &completion);
                if (waited != 0) {
                    ring->usable = false;
                    break;
                }
                const uint64_t index = io_uring_cqe_get_data64(completion);
                if (index < count) ring->results[index] = completion->res;
                io_uring_cqe_seen(&ring->ring, completion);
            }
            for (size_t i = 0; i < count; ++i)
                if (ring->writing[i]->finishWrite(ring->results[i])) ring->writing[i]->kick();
        }
        return;
    }
#endif
    for (const auto& connection : connections)
        connection->kick();
}

// Network thread: writes as much of the queue as the kernel takes in one gathered write, unless
// a write is running. Each message completes as soon as its last byte is taken, not when the
// whole batch is: that is what keeps the send accounting close to the socket's real backlog.
// A plain socket is written at once, without the reactor: a fan-out makes one write per member
// per frame, and the reactor's operation, its posted completion and the second look at the queue
// cost as much as the write itself. Only a write the kernel does not take whole waits for room
// through the reactor; what is queued meanwhile goes out with it, as one gathered write.
void TCPConnection::kick() {
    for (;;) {
        if (!startWrite()) return;
        const ssize_t written = ::sendmsg(socket_.native_handle(), &writeMessage_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (!finishWrite(written < 0 ? -errno : written)) return;
    }
}

// Network thread: moves what is queued into flight. True when a plain write is prepared
// (writeMessage_) for the caller to make; a TLS write is started here, through the reactor.
bool TCPConnection::startWrite() {
    {
        std::lock_guard lock(sendLock_);
        kickPosted_ = false;
        if (!takeQueued()) return false;
    }
    if (tls_) {
        writeAsync();
        return false;
    }
    prepareMessage();
    return true;
}

// Network thread, sendLock_ held: moves queued messages into flight. False when a write is
// running already or there is nothing to write.
bool TCPConnection::takeQueued() {
    if (writing_ || phase_ != Phase::open) return false;
    const size_t take =
        std::min(queued_.size() - queuedFirst_, maxBatch - std::min(maxBatch, inFlight_.size()));
    for (size_t i = 0; i < take; ++i)
        inFlight_.push_back(std::move(queued_[queuedFirst_ + i]));
    queuedFirst_ += take;
    if (queuedFirst_ == queued_.size()) {
        queued_.clear();
        queuedFirst_ = 0;
        // A long backlog, once gone, does not keep its memory.
        if (queued_.capacity() > maxBatch) std::vector<Item>().swap(queued_);
    } else if (queuedFirst_ > queued_.size() / 2) {
        // The items taken are cut off once they are the larger part: each item moves at most
        // once more, however long a backlog lasts.
        queued_.erase(queued_.begin(), queued_.begin() + ptrdiff_t(queuedFirst_));
        queuedFirst_ = 0;
    }
    if (inFlight_.empty()) return false;
    writing_ = true;
    return true;
}

// Network thread, writing_ set: the gathered write of what is in flight, for sendmsg.
void TCPConnection::prepareMessage() {
    writeIovecs_.clear();
    for (size_t i = 0; i < inFlight_.size(); ++i) {
        const auto& bytes = *inFlight_[i].bytes;
        const size_t skip = i == 0 ? inFlightOffset_ : 0;
        writeIovecs_.push_back({const_cast<uint8_t*>(bytes.data()) + skip, bytes.size() - skip});
    }
    writeMessage_ = {};
    writeMessage_.msg_iov = writeIovecs_.data();
    writeMessage_.msg_iovlen = writeIovecs_.size();
}

// Network thread: the kernel took `result` bytes of the prepared write, or refused it (-errno).
// Completes what went out whole; the rest waits for room through the reactor. True when all
// went out and more was queued meanwhile: the caller writes again.
bool TCPConnection::finishWrite(ssize_t result) {
    if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
        onWritten(std::error_code(int(-result), std::system_category()), 0);
        return false;
    }
    const size_t doneBytes = takeWritten(result < 0 ? 0 : size_t(result));
    const bool whole = inFlight_.empty();
    bool more = false;
    {
        std::lock_guard lock(sendLock_);
        queuedBytes_ -= doneBytes;
        if (whole) writing_ = false;
        more = whole && queued_.size() > queuedFirst_;
    }
    for (auto& item : written_)
        item.fire({});
    written_.clear();
    if (!whole) {
        // The kernel's buffer is full: the rest waits for room, and what is queued meanwhile
        // goes out with it.
        writeAsync();
        return false;
    }
    return more;
}

// Network thread, writing_ set: one write of what is in flight through the reactor.
void TCPConnection::writeAsync() {
    auto handler = [self = shared_from_this()](const std::error_code& ec, size_t written) {
        self->onWritten(ec, written);
    };
    if (tls_) {
        // The TLS stream encrypts one buffer per call: gather the messages into one record-sized
        // run instead, so that many small frames still share a write. (The scratch is rebuilt
        // from the same offsets after a partial write; the stream accepts a moved buffer.)
        tlsScratch_.clear();
        size_t offset = inFlightOffset_;
        for (const auto& item : inFlight_) {
            const size_t take = std::min(item.bytes->size() - offset, tlsGatherBytes - tlsScratch_.size());
            tlsScratch_.insert(tlsScratch_.end(), item.bytes->begin() + ptrdiff_t(offset),
                               item.bytes->begin() + ptrdiff_t(offset + take));
            offset = 0;
            if (tlsScratch_.size() == tlsGatherBytes) break;
        }
        tls_->async_write_some(asio::buffer(tlsScratch_), std::move(handler));
        return;
    }
    writeBuffers_.clear();
    writeBuffers_.push_back(asio::buffer(*inFlight_.front().bytes) + inFlightOffset_);
    for (size_t i = 1; i < inFlight_.size(); ++i)
        writeBuffers_.push_back(asio::buffer(*inFlight_[i].bytes));
    // A span, so that the operation keeps a view of the reused list rather than a copy of it.
    socket_.async_write_some(std::span<const asio::const_buffer>(writeBuffers_), std::move(handler));
}

// Moves the messages the kernel has taken whole (of `written` more bytes) to `written_`; a
// partly written one stays first. Returns their bytes.
size_t TCPConnection::takeWritten(size_t written) {
    size_t doneBytes = 0;
    while (!inFlight_.empty()) {
        const size_t left = inFlight_.front().bytes->size() - inFlightOffset_;
        if (written < left) {
            inFlightOffset_ += written;
            break;
        }
        written -= left;
        inFlightOffset_ = 0;
        doneBytes += inFlight_.front().bytes->size();
        written_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
    }
    return doneBytes;
}

void TCPConnection::onWritten(const std::error_code& error, size_t written) {
    // Messages the kernel has taken whole complete now. (The list is reused: completions only
    // enqueue, so no second onWritten runs inside this one.)
    std::vector<Item>& done = written_;
    const size_t doneBytes = takeWritten(written);
    std::deque<Item> failed;
    const std::error_code failure = error ? error : std::error_code(asio::error::operation_aborted);
    if (error || phase_ != Phase::open) {
        failed.swap(inFlight_);
        inFlightOffset_ = 0;
    }
    {
        std::lock_guard lock(sendLock_);
        writing_ = false;
        queuedBytes_ -= doneBytes;
        for (const auto& item : failed)
            queuedBytes_ -= item.bytes->size();
        if (error) closed_ = true;
    }
    for (auto& item : done)
        item.fire({});
    done.clear();
    for (auto& item : failed)
        item.fire(failure);
    if (error && phase_ == Phase::open) {
        // The peer is gone: fail the rest and end the read so that the server hears of it.
        failQueued(error);
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        return;
    }
    if (phase_ == Phase::open)
        kick();
    else
        continueClose();
}

void TCPConnection::failQueued(const std::error_code& error) {
    std::vector<Item> failed;
    {
        std::lock_guard lock(sendLock_);
        closed_ = true;
        failed.swap(queued_);
        failed.erase(failed.begin(), failed.begin() + ptrdiff_t(queuedFirst_)); // taken already
        queuedFirst_ = 0;
        for (const auto& item : failed)
            queuedBytes_ -= item.bytes->size();
    }
    for (auto& item : failed)
        item.fire(error);
}

size_t TCPConnection::queuedBytes() const {
    std::lock_guard lock(sendLock_);
    return queuedBytes_;
}

void TCPConnection::setSendBufferSize(int bytes) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), bytes] {
        std::error_code ignored;
        self->socket_.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
    });
}

// ---- reading ------------------------------------------------------------------------------

void TCPConnection::readNext() {
    if (phase_ != Phase::open) return;
    reading_ = true;
    withStream([&](auto& stream) {
        stream.async_read_some(
            asio::buffer(readBuffer_),
            [self = shared_from_this()](const std::error_code& ec, size_t size) { self->onRead(ec, size); });
    });
}

void TCPConnection::onRead(const std::error_code& error, size_t size) {
    reading_ = false;
    if (phase_ != Phase::open) {
        continueClose();
        return;
    }
    Received received;
    received.bytes.assign(readBuffer_.begin(), readBuffer_.begin() + ptrdiff_t(size));
    // A TLS peer that closes without close_notify has finished too, as far as we are concerned.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
        received.isComplete = true;
    else if (error)
        received.error = error;
    const bool more = !received.isComplete && !received.error;
    queue_->async([self = shared_from_this(), received = std::move(received), more]() mutable {
        if (self->cancelled_) return;
        self->onReceive_(std::move(received));
        // The next read starts only now, so a slow server queue slows its peers, not the network thread.
        if (more && !self->cancelled_) asio::post(self->socket_.get_executor(), [self] { self->readNext(); });
    });
}

// ---- closing ------------------------------------------------------------------------------

void TCPConnection::cancel() {
    if (cancelled_.exchange(true)) return;
    {
        std::lock_guard lock(sendLock_);
        closed_ = true; // later sends fail at once, on their own thread
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->beginClose(); });
    // No more reads will be handed on: release the handler (and whatever it holds) on its queue.
    queue_->async([self = shared_from_this()] { self->onReceive_ = nullptr; });
}

void TCPConnection::abort() {
    cancel();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->abortNow(); });
}

// Network thread, after beginClose: whatever the close was waiting for (a handshake, a write, the
// peer's close_notify, the drain) ends now with an error, and nothing new is started.
void TCPConnection::abortNow() {
    failQueued(asio::error::operation_aborted);
    phase_ = Phase::closed;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

void TCPConnection::beginClose() {
    if (phase_ != Phase::open) return;
    if (handshaking_) {
        // Nothing was said yet, and the TLS stream takes no second operation while the handshake
        // runs: the socket just closes, which ends the handshake.
        abortNow();
        return;
    }
    phase_ = Phase::closing;
    failQueued(asio::error::operation_aborted);
    if (writing_ || reading_) {
        // Their handlers see the closing phase and come back to continueClose.
        std::error_code ignored;
        socket_.cancel(ignored);
    }
    continueClose();
}

void TCPConnection::continueClose() {
    if (phase_ != Phase::closing || writing_ || reading_) return;
    phase_ = Phase::shuttingDown;
    timer_.expires_after(drainTime);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->finishClose();
    });
    if (tls_) {
        // close_notify first; the shutdown also reads (and drops) what the peer still sends.
        tls_->async_shutdown([self = shared_from_this()](const std::error_code&) {
            if (self->phase_ != Phase::shuttingDown) return;
            std::error_code ignored;
            self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            self->drain();
        });
    } else {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        drain();
    }
}

// Reads and drops input until the peer closes (or the timer ends it): closing a socket with
// unread input sends a reset, which can destroy the response still on its way.
void TCPConnection::drain() {
    if (phase_ != Phase::shuttingDown) return;
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](const std::error_code& ec, size_t) {
                                if (ec)
                                    self->finishClose();
                                else
                                    self->drain();
                            });
}

void TCPConnection::finishClose() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

} // namespace loftsound
