#pragma once

// The Asio side of the connection layer, shared by Connection.cpp and Listener.cpp only (Asio and
// OpenSSL headers stay out of every public header).
#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/SendState.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace loftsound {

class ConnectionTracker;
class SerialQueue;

class TCPConnection final : public Connection, public std::enable_shared_from_this<TCPConnection> {
public:
    // `socket` is connected; `tls` (may be null) makes this a TLS connection. Both queues are held
    // so that the network thread outlives its sockets and reads always have somewhere to go.
    TCPConnection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                  std::shared_ptr<SerialQueue> network, std::shared_ptr<SerialQueue> queue);
    // Makes a connection that `tracker` (may be null) knows of until it is destroyed.
    static std::shared_ptr<TCPConnection> make(asio::ip::tcp::socket socket,
                                               std::shared_ptr<asio::ssl::context> tls,
                                               std::shared_ptr<SerialQueue> network,
                                               std::shared_ptr<SerialQueue> queue,
                                               std::shared_ptr<ConnectionTracker> tracker);
    ~TCPConnection() override;

    // Network thread: the server-side TLS handshake (plain connections report success at once).
    void handshake(int timeoutSeconds, std::function<void(bool ok)> done);

    void start(ReceiveHandler onReceive) override;
    void send(SharedBytes bytes, SendCompletion completion) override;
    void sendCounted(const SharedBytes& bytes, std::shared_ptr<SendState> counter, SendBatch* batch) override;
    void cancel() override;
    void abort() override;
    std::string peerLabel() const override { return peerLabel_; }
    uint16_t peerPort() const override { return peerPort_; }
    bool isTLS() const override { return tls_.has_value(); }
    void setSendBufferSize(int bytes) override;
    size_t queuedBytes() const override;

private:
    friend class SendBatch;
    // One queued message. Its completion (or its counter's) runs exactly once: when fired, or else
    // when the item is destroyed (a network thread torn down with work pending), with
    // operation_aborted.
    struct Item {
        SharedBytes bytes;
        SendCompletion completion;
        std::shared_ptr<SendState> counter; // a counted frame: completes `bytes->size()` on it
        Item(SharedBytes b, SendCompletion c) : bytes(std::move(b)), completion(std::move(c)) {}
        Item(SharedBytes b, std::shared_ptr<SendState> c) : bytes(std::move(b)), counter(std::move(c)) {}
        Item(Item&&) = default;
        Item& operator=(Item&&) = default;
        ~Item();
        void fire(const std::error_code& error);
    };
    enum class Phase { open, closing, shuttingDown, closed };

    template <class F> void withStream(F&& f);
    void enqueue(Item&& item, SendBatch* batch, size_t batchEntry);
    void kick();
    static void kickAll(const std::vector<std::shared_ptr<TCPConnection>>& connections);
    bool startWrite();
    bool takeQueued();
    void prepareMessage();
    bool finishWrite(ssize_t result);
    void writeAsync();
    size_t takeWritten(size_t written);
    void onWritten(const std::error_code& error, size_t written);
    void readNext();
    void onRead(const std::error_code& error, size_t size);
    void failQueued(const std::error_code& error);
    void beginClose();
    void continueClose();
    void drain();
    void finishClose();
    void abortNow();

    // The fields a fan-out touches for every member come first, so that they share the object's
    // first cache lines (which the sender prefetches; see forEachPrefetched).
    // Guarded by sendLock_ (senders on any thread, the network thread). Priority-inheriting: the
    // audio sender is a real-time thread and must not wait behind a preempted network thread.
    mutable PILock sendLock_;
    std::vector<Item> queued_; // its capacity is kept, so that a send allocates nothing
    size_t queuedFirst_ = 0;   // queued_ before this index has gone into flight already
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool kickPosted_ = false;
    bool closed_ = false; // no more sends are taken

    std::shared_ptr<SerialQueue> network_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<ConnectionTracker> tracker_;
    uint64_t trackerKey_ = 0;
    std::shared_ptr<asio::ssl::context> sslContext_;
    asio::ip::tcp::socket socket_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    asio::steady_timer timer_;
    std::string peerLabel_ = "?";
    uint16_t peerPort_ = 0;

    // Network thread only.
    std::deque<Item> inFlight_; // being written; the first may be partly written
    size_t inFlightOffset_ = 0; // bytes of inFlight_.front() already written
    std::vector<uint8_t> readBuffer_;
    std::vector<uint8_t> tlsScratch_;              // the gathered bytes of the TLS write in flight
    std::vector<asio::const_buffer> writeBuffers_; // the buffers of the plain write in flight
    std::vector<iovec> writeIovecs_;               // the buffers of the plain write made at once
    msghdr writeMessage_{};                        // and the message that holds them
    std::vector<Item> written_;                    // reused by onWritten
    bool reading_ = false;
    bool handshaking_ = false;
    Phase phase_ = Phase::open;

    ReceiveHandler onReceive_; // used on the server's queue
    std::atomic<bool> cancelled_{false};
};

} // namespace loftsound
