#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace loftsound {

class SendState;
class SerialQueue;
class TCPConnection;
class SendBatch;

// Bytes shared between every connection a frame goes to (a fan-out copies nothing).
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One accepted TCP or TLS connection. The socket lives on a network thread; reads are handed to
// the server's queue; sends only enqueue. Listener makes the real ones; tests may fake it.
class Connection {
public:
    // Called exactly once per send: with no error once the kernel has taken all of the bytes, or
    // with an error when the connection fails or closes first. Runs on the network thread (or, for
    // a send on a connection already closed, at once on the sending thread), so keep it short.
    using SendCompletion = std::function<void(const std::error_code&)>;

    struct Received {
        std::vector<uint8_t> bytes; // may be empty
        bool isComplete = false;    // the peer finished sending
        std::error_code error;      // the read failed
    };
    // Runs on the server's queue, one read at a time; the next read starts after it returns.
    using ReceiveHandler = std::function<void(Received&&)>;

    virtual ~Connection() = default;

    // Starts the receive loop (reads of 1 to 65536 bytes). Call once.
    virtual void start(ReceiveHandler onReceive) = 0;

    // Enqueues one complete message; any thread. Messages go out whole and in the order their
    // send calls returned; queued messages are written together (gathered writes).
    virtual void send(SharedBytes bytes, SendCompletion completion = {}) = 0;

    // `send` for a counted frame: its completion (either way) is `counter->complete(size)`.
    // Connections that keep the counter beside the bytes allocate nothing per call; this default
    // wraps it in a completion. With `batch`, a socket connection queues the message at once but
    // leaves waking its network thread to the batch.
    // The bytes are taken by reference: with a batch, the connection keeps its own reference of
    // the frame (one per network thread and frame) instead of one more on the frame's own count,
    // which every network thread's completions change at the same time.
    virtual void sendCounted(const SharedBytes& bytes, std::shared_ptr<SendState> counter,
                             SendBatch* batch = nullptr);

    // Closes: fails what is still queued, stops reading, shuts the write side down (after a TLS
    // close_notify), drains input briefly so that a reset cannot destroy the last response, then
    // closes the socket. Any thread; safe to call more than once.
    virtual void cancel() = 0;

    // Closes at once, without the drain: for a server that stops. Any thread; after `cancel` too.
    virtual void abort() { cancel(); }

    // The peer's host in standard text form ("::ffff:a.b.c.d" for an IPv4 peer on a dual-stack
    // listener); "?" when unknown.
    virtual std::string peerLabel() const = 0;
    virtual uint16_t peerPort() const = 0;
    virtual bool isTLS() const = 0;

    // The socket's kernel send buffer (the kernel doubles the value). Accepted sockets start small
    // so that the send accounting sees backpressure; video may need more.
    virtual void setSendBufferSize(int bytes) = 0;

    // Bytes enqueued and not yet taken by the kernel.
    virtual size_t queuedBytes() const = 0;
};

// Sends from one thread to many connections with at most one wake-up per network thread instead
// of one per connection: each message is queued at once, in order, as `send` queues it; only starting the writes waits
// for `flush` (called by the destructor too, and early for every `flushEvery` connections of one
// thread, so that the first listeners do not wait for the last). A frame's messages to the
// connections of one network thread share one reference count of their own, so that the sender
// and that thread's completions are the only ones to change it.
class SendBatch {
public:
    SendBatch() = default;
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    void flush();

private:
    friend class TCPConnection;
    static constexpr size_t flushEvery = 64;
    // The entry of `thread` (made on its first use) and its reference of `bytes`.
    size_t entry(const std::shared_ptr<SerialQueue>& thread);
    const SharedBytes& share(size_t index, const SharedBytes& bytes);
    void add(size_t index, std::shared_ptr<TCPConnection> connection);
    void flush(size_t index);

    struct PerThread {
        std::shared_ptr<SerialQueue> thread;
        std::vector<std::shared_ptr<TCPConnection>> connections;
        const std::vector<uint8_t>* shared = nullptr; // the frame `reference` refers to
        SharedBytes reference;
    };
    std::vector<PerThread> threads_;
    size_t last_ = 0; // the entry used last: members of one thread often follow each other
};

} // namespace loftsound
