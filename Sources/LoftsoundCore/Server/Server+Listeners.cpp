#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/Listener.h"
#include "LoftsoundCore/Wire/TLSContext.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace loftsound {

using namespace std::chrono_literals;

namespace {

constexpr int busyAttempts = 30;
constexpr auto busyPause = 200ms;

// True when something already accepts connections on 127.0.0.1:`port`. Binding alone would not
// tell: a dual-stack listener of another program may coexist with ours on some systems.
bool loopbackAnswers(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        // A holder that listens but never accepts leaves the handshake pending once its backlog is
        // full; a blocking connect would then hang the start for minutes. Such a port counts as not
        // answering here, and the bind that follows reports it in use.
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&waiting, 1, 200) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

// Raises the process's descriptor limit from its soft to its hard value (every connection holds one)
// and returns the soft limit in force afterwards.
size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(limit.rlim_cur);
}

} // namespace

size_t Server::connectionCapFor(size_t descriptorLimit) {
    // Descriptors kept back for files, pipes, devices and the engine's other sockets.
    const size_t reserve = std::clamp<size_t>(descriptorLimit / 4, 64, 1024);
    return descriptorLimit > reserve + 16 ? descriptorLimit - reserve : 16;
}

void Server::start() {
    const size_t descriptors = raiseDescriptorLimit();
    connectionCap_ = maxConnections > 0 ? maxConnections : connectionCapFor(descriptors);
    if (identity_) {
        try {
            tlsContext_ = TLSContext::fromPEM(identity_.certificateChainPEM(), identity_.privateKeyPEM());
        } catch (const std::exception& error) {
            tlsContextError_ = error.what();
        }
    }
    // HTTP: the engine does not start without it.
    startListenerRetrying(httpPort_, false);

    // HTTPS: a failure only logs; a busy port is tried again every second in the background. An
    // identity that gives no TLS context is not tried again: HTTPS stays off for this run.
    if (identity_) {
        try {
            startListenerRetrying(httpsPort_, true);
        } catch (const std::exception& error) {
            const bool retry = servesTLS();
            log("HTTPS listener failed: " + ServerError::textWhileRunning(error) +
                (retry ? " — retrying in the background" : " — HTTPS is off"));
            if (retry) retryHTTPSListenerUntilFree();
        }
    }

    standardHTTPUp_ = startStandardListener(standardHTTPPort, false);
    standardHTTPSUp_ = servesTLS() ? startStandardListener(standardHTTPSPort, true) : false;
    startTimers();
}

void Server::startListenerRetrying(uint16_t port, bool tls) {
    for (int attempt = 1;; ++attempt) {
        try {
            startListener(port, tls, false);
            return;
        } catch (const std::exception& error) {
            if (!ServerError::isAddressInUse(error) || attempt >= busyAttempts) throw;
        }
        std::this_thread::sleep_for(busyPause);
    }
}

bool Server::startListener(uint16_t port, bool tls, bool standardPort) {
    if (loopbackAnswers(port)) throw ServerError::portBusy(port, ServerError::likelyOwner(port));
    // A TLS listener without a usable identity would serve plain TCP to clients that count as TLS:
    // refuse it like any other listen failure.
    if (tls && !tlsContext_)
        throw ServerError::listenFailed(port, std::make_error_code(std::errc::invalid_argument),
                                        "the HTTPS identity could not be loaded (" + tlsContextError_ + ")",
                                        ServerError::likelyOwner(port));

    std::weak_ptr<Server> weak = weak_from_this();
    ListenerOptions options;
    options.port = port;
    options.tracker = connections_;
    options.maxConnections = connectionCap_;
    options.connectionThreads = networkThreads_;
    if (tls) options.tls = tlsContext_;
    std::shared_ptr<Listener> listener;
    try {
        listener = Listener::start(options, network_, queue_,
                                   [weak, tls, standardPort](std::shared_ptr<Connection> connection) {
                                       if (auto server = weak.lock())
                                           server->accept(std::move(connection), tls, standardPort);
                                   });
    } catch (const std::system_error& error) {
        throw ServerError::listenFailed(port, error.code(), error.code().message(),
                                        ServerError::likelyOwner(port));
    }
    const bool kept = queue_->syncResult([&] {
        if (isStopped_) return false;
        listeners_.push_back(listener);
        return true;
    });
    if (!kept) listener->cancel();
    return kept;
}

bool Server::startStandardListener(std::optional<uint16_t> port, bool tls) {
    if (!port || *port == httpPort_ || *port == httpsPort_) return false;
    try {
        startListener(*port, tls, true);
        return true;
    } catch (const std::exception& error) {
        log("port " + std::to_string(*port) + " unavailable (" + ServerError::textWhileRunning(error) +
            ") — links carry the explicit port");
        return false;
    }
}

bool Server::isStoppedSync() {
    return queue_->syncResult([this] { return isStopped_; });
}

// Tries the HTTPS port again every second until it can be served or the server stops. The
// attempts run on their own thread, since opening a listener waits on the server's queue.
void Server::retryHTTPSListenerUntilFree() {
    std::weak_ptr<Server> weak = weak_from_this();
    std::lock_guard guard(retryLock_);
    if (retryStopped_) return;
    if (!retryQueue_) retryQueue_ = std::make_unique<SerialQueue>("loftsound.server.retry");
    retryQueue_->after(1s, [weak] {
        auto server = weak.lock();
        if (!server || server->isStoppedSync()) return;
        try {
            if (server->startListener(server->httpsPort_, true, false))
                server->log("HTTPS listener up on port " + std::to_string(server->httpsPort_) +
                            " after retrying");
        } catch (const std::exception&) {
            server->retryHTTPSListenerUntilFree();
        }
    });
}

void Server::stop() {
    // The endpoints' work that must end while their clients are still here first (auto-sync's,
    // which ends with the test blips off while the synced listeners are still connected).
    for (const auto& endpoint : endpoints_)
        endpoint->stopping();
    // No audio is delivered after the stop: an output's delivery under way ends first.
    stopOutputs();
    // Then the retries, so that no listener opens while the rest closes.
    std::unique_ptr<SerialQueue> retry;
    {
        std::lock_guard guard(retryLock_);
        retryStopped_ = true;
        retry = std::move(retryQueue_);
    }
    if (retry && !retry->isCurrent()) retry->stop();
    retry.reset();

    std::vector<std::shared_ptr<Listener>> listeners;
    const bool onQueue = queue_->isCurrent();
    if (onQueue) {
        // Only reached when the last owner let go on the queue itself: nothing may wait here.
        listeners = stopOnQueue();
    } else {
        listeners = queue_->syncResult([this] { return stopOnQueue(); });
    }
    for (auto& listener : listeners)
        listener->cancel();
    listeners.clear();

    // Connections in their handshake or drain belong to no client: they end now, and the stop
    // waits for them, so that none of them (nor the TLS context) outlives it.
    connections_->abortAll();
    if (onQueue || std::any_of(networkThreads_.begin(), networkThreads_.end(),
                               [](const auto& thread) { return thread->isCurrent(); }))
        return;
    if (!connections_->waitUntilEmpty(std::chrono::seconds(3)))
        log(std::to_string(connections_->count()) + " connections still closing after the stop");
    // What their last completions handed to the queue runs now, so that no task holds the server
    // once the stop has returned (its last owner then ends it on the owner's thread).
    for (const auto& thread : networkThreads_)
        thread->sync([] {});
    queue_->sync([] {});
}

} // namespace loftsound
