#include "LoftsoundCore/Wire/Listener.h"

#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundPlatform/SerialQueueAsio.h"
#include "LoftsoundCore/Wire/ConnectionAsio.h"
#include "LoftsoundCore/Wire/TLSContext.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>

namespace loftsound {

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    ListenerOptions options;
    std::shared_ptr<SerialQueue> network;
    std::shared_ptr<SerialQueue> queue;
    AcceptHandler onAccept;
    std::shared_ptr<asio::ssl::context> ssl;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    uint16_t port = 0;
    std::atomic<bool> cancelled{false};
    static constexpr std::chrono::milliseconds minRetryDelay{50};
    static constexpr std::chrono::milliseconds maxRetryDelay{1000};
    std::chrono::milliseconds retryDelay{0};
    bool loggedFailure = false;
    size_t nextThread = 0; // the connection thread the next accept goes to

    Impl(std::shared_ptr<SerialQueue> network_, std::shared_ptr<SerialQueue> queue_)
        : network(std::move(network_)), queue(std::move(queue_)), acceptor(ioContext(*network)),
          retryTimer(ioContext(*network)) {}

    void open() {
        std::error_code ec;
        acceptor.open(asio::ip::tcp::v6(), ec);
        if (!ec) {
            // One socket for both families: IPv4 peers appear as ::ffff:a.b.c.d.
            acceptor.set_option(asio::ip::v6_only(false), ec);
            if (!ec) bindAndListen(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), options.port));
            return;
        }
        // No IPv6 on this machine (or in this namespace).
        acceptor.open(asio::ip::tcp::v4());
        bindAndListen(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), options.port));
    }

    void bindAndListen(const asio::ip::tcp::endpoint& endpoint) {
        // Address reuse lets a restart bind while old connections sit in TIME_WAIT. SO_REUSEPORT is
        // never set: it would let a second server share (and steal from) the port.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        port = acceptor.local_endpoint().port();
    }

    void configure(asio::ip::tcp::socket& socket) {
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        const int idle = options.keepAliveIdleSeconds;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        // A small kernel buffer, so that a peer that stops reading shows up in the send accounting
        // instead of disappearing into megabytes of socket memory.
        if (options.sendBufferBytes > 0)
            socket.set_option(asio::socket_base::send_buffer_size(options.sendBufferBytes), ignored);
    }

    // Accepts onto the next connection thread in turn: the socket is made on that thread's
    // io_context, so every operation on it runs there.
    void acceptNext() {
        std::shared_ptr<SerialQueue> target = network;
        if (!options.connectionThreads.empty()) {
            target = options.connectionThreads[nextThread % options.connectionThreads.size()];
            ++nextThread;
        }
        acceptor.async_accept(
            ioContext(*target),
            [self = shared_from_this(), target](const std::error_code& ec, asio::ip::tcp::socket socket) {
                self->onAccepted(ec, std::move(socket), target);
            });
    }

    void onAccepted(const std::error_code& ec, asio::ip::tcp::socket socket,
                    std::shared_ptr<SerialQueue> target) {
        if (cancelled || !acceptor.is_open()) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors or similar: the pending connection stays in the backlog, so an
            // immediate retry would fail again at once. Wait, longer while the failures go on.
            retryDelay = std::min(std::max(retryDelay * 2, minRetryDelay), maxRetryDelay);
            if (!loggedFailure) {
                loggedFailure = true;
                Log::error("accept failed (" + ec.message() + "): retrying with back-off");
            }
            retryTimer.expires_after(retryDelay);
            retryTimer.async_wait([self = shared_from_this()](const std::error_code& e) {
                if (!e && !self->cancelled) self->acceptNext();
            });
            return;
        }
        retryDelay = {};
        loggedFailure = false;
        if (options.tracker && options.maxConnections > 0 &&
            options.tracker->count() >= options.maxConnections) {
            // Full: closed at once, which keeps descriptors free for the connections already open.
            std::error_code ignored;
            socket.close(ignored);
            acceptNext();
            return;
        }
        configure(socket);
        auto connection = TCPConnection::make(std::move(socket), ssl, target, queue, options.tracker);
        if (!ssl) {
            // Handed over from here, so that the queue sees plain connections in accept order
            // whichever thread they live on.
            handOver(connection);
        } else {
            // The handshake runs on the connection's own thread, like everything after it.
            asio::post(ioContext(*target), [self = shared_from_this(), connection] {
                connection->handshake(self->options.tlsHandshakeTimeoutSeconds, [self, connection](bool ok) {
                    if (ok)
                        self->handOver(connection);
                    else
                        connection->cancel();
                });
            });
        }
        acceptNext();
    }

    void handOver(const std::shared_ptr<TCPConnection>& connection) {
        queue->async([self = shared_from_this(), connection] {
            if (self->cancelled) {
                connection->cancel();
                return;
            }
            self->onAccept(connection);
        });
    }

    void close() {
        std::error_code ignored;
        retryTimer.cancel();
        acceptor.close(ignored);
    }
};

void ConnectionTracker::add(uint64_t key, std::weak_ptr<Connection> connection) {
    bool abortNow = false;
    {
        std::lock_guard guard(lock_);
        live_.emplace(key, connection);
        abortNow = aborting_;
    }
    if (abortNow)
        if (auto strong = connection.lock()) strong->abort();
}

void ConnectionTracker::remove(uint64_t key) {
    std::lock_guard guard(lock_);
    live_.erase(key);
    if (live_.empty()) emptied_.notify_all();
}

void ConnectionTracker::abortAll() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard guard(lock_);
        aborting_ = true;
        for (const auto& [key, weak] : live_)
            if (auto strong = weak.lock()) connections.push_back(std::move(strong));
    }
    for (const auto& connection : connections)
        connection->abort();
    // The last reference may go here: that destroys the connection, which removes itself.
}

bool ConnectionTracker::waitUntilEmpty(std::chrono::milliseconds deadline) {
    std::unique_lock guard(lock_);
    return emptied_.wait_for(guard, deadline, [&] { return live_.empty(); });
}

size_t ConnectionTracker::count() const {
    std::lock_guard guard(lock_);
    return live_.size();
}

std::shared_ptr<Listener> Listener::start(const ListenerOptions& options,
                                          std::shared_ptr<SerialQueue> network,
                                          std::shared_ptr<SerialQueue> queue, AcceptHandler onAccept) {
    auto impl = std::make_shared<Impl>(std::move(network), std::move(queue));
    impl->options = options;
    impl->onAccept = std::move(onAccept);
    if (options.tls) {
        auto* ctx = static_cast<SSL_CTX*>(options.tls->nativeHandle());
        SSL_CTX_up_ref(ctx); // asio's context takes over one reference
        impl->ssl = std::make_shared<asio::ssl::context>(ctx);
    }
    try {
        impl->open(); // binding from this thread is safe: nothing runs on the acceptor yet
    } catch (const std::system_error& e) {
        impl->close();
        // Asio's own error category does not compare equal to std::errc values; the operating
        // system's does, so `code() == std::errc::address_in_use` works for the server.
        throw std::system_error(std::error_code(e.code().value(), std::system_category()),
                                "listen on port " + std::to_string(options.port));
    }
    // Each connection thread's reactor (its epoll and wake-up descriptors) is made now, while
    // descriptors are free: made by the first socket accepted onto the thread, it would fail
    // (and end that thread) when they have run out.
    for (const auto& thread : options.connectionThreads)
        asio::steady_timer prepare(ioContext(*thread));
    asio::post(ioContext(*impl->network), [impl] { impl->acceptNext(); });
    return std::shared_ptr<Listener>(new Listener(impl));
}

Listener::~Listener() {
    cancel();
}

uint16_t Listener::port() const {
    return impl_->port;
}

bool Listener::isTLS() const {
    return impl_->ssl != nullptr;
}

void Listener::cancel() {
    if (impl_->cancelled.exchange(true)) return;
    if (impl_->network->isCurrent()) {
        impl_->close();
        return;
    }
    try {
        impl_->network->sync([impl = impl_] { impl->close(); });
    } catch (const std::exception&) {
        // The network thread is already stopped: nothing runs on the acceptor any more.
        impl_->close();
    }
}

} // namespace loftsound
