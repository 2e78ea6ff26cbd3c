#pragma once

#include "LoftsoundCore/Wire/Connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace loftsound {

class SerialQueue;
class TLSContext;

// Every socket connection a server's listeners made that still exists, from the accept on: in its
// TLS handshake, open, or in its closing drain. The server's stop aborts them all and waits until
// they are gone, so that none of them (nor the TLS context they use) outlives the stop. Any thread.
class ConnectionTracker {
public:
    // Connections call these themselves (see TCPConnection).
    void add(uint64_t key, std::weak_ptr<Connection> connection);
    void remove(uint64_t key);

    // Aborts every connection now and every one added later: no handshake or drain is waited for.
    void abortAll();
    // Waits until no connection exists any more; false when `deadline` passed first.
    bool waitUntilEmpty(std::chrono::milliseconds deadline);
    size_t count() const;

private:
    mutable std::mutex lock_;
    std::condition_variable emptied_;
    std::map<uint64_t, std::weak_ptr<Connection>> live_;
    bool aborting_ = false;
};

struct ListenerOptions {
    uint16_t port = 0;                          // 0 picks a free port (see Listener::port)
    std::shared_ptr<TLSContext> tls;            // present: every connection is TLS
    int sendBufferBytes = 65536;                // SO_SNDBUF of accepted sockets (the kernel doubles it)
    int keepAliveIdleSeconds = 10;              // keep-alive probes start after this much silence
    int tlsHandshakeTimeoutSeconds = 10;        // a handshake not done by then closes the socket
    std::shared_ptr<ConnectionTracker> tracker; // present: every accepted connection is tracked
    size_t maxConnections = 0;                  // with a tracker: accepts past this are closed at once
    // Present: accepted connections live on these network threads, taken in turn, instead of on
    // the listener's own (which may be one of them).
    std::vector<std::shared_ptr<SerialQueue>> connectionThreads;
};

// A TCP listener on every interface: IPv6 accepting IPv4 too (v6_only off; falls back to IPv4
// where IPv6 is missing), address reuse, never SO_REUSEPORT. Accepted sockets get no-delay,
// keep-alive and a small send buffer; TLS listeners finish the handshake first.
//
// Threads: sockets live on `network` (a SerialQueue used as the network thread: its io_context
// runs every socket operation and the send completions), or, with `connectionThreads`, each on
// one of those, so that one thread's saturation does not limit the others; every connection is
// served by one thread only, from its handshake to its close. Accepted connections and every read are
// handed to `queue` (the server's queue), so the server's logic never runs on the network thread
// and a busy server queue holds back the next read of its connections, not the network thread.
class Listener {
public:
    // Called on `queue` with each new connection: plain ones in accept order, TLS ones as their
    // handshakes finish.
    using AcceptHandler = std::function<void(std::shared_ptr<Connection>)>;

    // Binds and listens at once: returns a ready listener or throws std::system_error (the code
    // compares equal to std::errc::address_in_use when the port is taken).
    static std::shared_ptr<Listener> start(const ListenerOptions& options,
                                           std::shared_ptr<SerialQueue> network,
                                           std::shared_ptr<SerialQueue> queue, AcceptHandler onAccept);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const;
    bool isTLS() const;
    // Stops accepting and closes the listening socket; connections already accepted stay open.
    // Any thread, more than once. Returns once the socket is closed (unless called on the network
    // thread, where it closes it directly).
    void cancel();

    struct Impl;

private:
    explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace loftsound
