/*
 * Runs both ends of a connection inside one test process. LoopbackServer starts a real Listener
 * and queues what it accepts; PeerSocket is the client that connects, writes and reads. A test
 * usually pairs one PeerSocket with one nextConnection call. Accepting happens through a callback,
 * so the queue is guarded by a mutex and a condition variable. Failures to connect or write throw,
 * while reads report them by return value.
 */
#pragma once

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/Listener.h"
#include "Support/Eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loftsound::test {

using namespace std::chrono_literals;

// A plain blocking client socket on 127.0.0.1.
class PeerSocket {
public:
    explicit PeerSocket(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    // Over IPv6 to ::1.
    struct IPv6 {};
    PeerSocket(uint16_t port, IPv6) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~PeerSocket() { close(); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the socket as closed, so the destructor after an explicit close cannot close a
        // number the system has since given to something else.
        fd_ = -1;
    }
    void write(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns
            // writing to a closed peer into an error here instead of a signal that ends the
            // process.
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write failed");
            done += size_t(n);
        }
    }
    // Reads what is there within `timeout`; returns 0 on end of input, -1 on error or time-out.
    ssize_t readSome(std::vector<uint8_t>& into, std::chrono::milliseconds timeout = 20000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return -1;
        uint8_t buffer[65536];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) into.insert(into.end(), buffer, buffer + n);
        return n;
    }
    // Reads until the peer closes; false on a reset or time-out.
    bool readToEnd(std::vector<uint8_t>& into) {
        for (;;) {
            // The time-out applies to each read, so a peer that keeps sending can hold this loop
            // longer than 20 seconds. Bytes read before a failure stay in the vector.
            const auto n = readSome(into);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

private:
    int fd_ = -1;
};

// A listener with its network thread and server queue; collects accepted connections.
struct LoopbackServer {
    std::shared_ptr<SerialQueue> network = std::make_shared<SerialQueue>("loftsound.net");
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("loftsound.server");
    std::shared_ptr<Listener> listener;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Connection>> accepted;

    explicit LoopbackServer(ListenerOptions options = {}) {
        // The callback captures this and may run before listener is assigned. It touches only
        // members already constructed by then.
        listener = Listener::start(options, network, queue, [this](std::shared_ptr<Connection> connection) {
            std::lock_guard guard(lock);
            accepted.push_back(std::move(connection));
            changed.notify_all();
        });
    }
    ~LoopbackServer() {
        // Cancelling comes first, while the lock and queue used by the callback still exist:
        // members declared after listener would otherwise be destroyed before it.
        listener->cancel();
        listener.reset();
        accepted.clear();
        releaseNetwork(std::move(network));
    }

    // Closing connections hold the network thread for their last drain; wait for them, so that a
    // test ends with no thread (or object) left behind.
    static void releaseNetwork(std::shared_ptr<SerialQueue> network) {
        // The weak pointer watches without keeping the queue alive. Callers must move their
        // pointer in, because a copy they kept would make the wait last its full 10 seconds.
        std::weak_ptr<SerialQueue> weak = network;
        network.reset();
        eventually([&] { return weak.expired(); }, 10000ms);
    }

    std::shared_ptr<Connection> nextConnection(std::chrono::milliseconds timeout = 20000ms) {
        std::unique_lock guard(lock);
        // The condition also covers a connection accepted before this call and wake-ups without
        // cause. Connections come out in order of acceptance, and a time-out gives null.
        if (!changed.wait_for(guard, timeout, [&] { return !accepted.empty(); })) return nullptr;
        auto connection = accepted.front();
        accepted.pop_front();
        return connection;
    }
};

} // namespace loftsound::test
