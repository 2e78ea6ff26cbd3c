#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>

namespace loftsound::test {

// A blocking TCP socket connected to 127.0.0.1:`port`; -1 when it could not connect.
// `receiveBuffer` > 0 shrinks its receive buffer first (a device that reads slowly).
inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// A TCP socket listening on 127.0.0.1:`port` (a port held by "another program"); -1 when it
// could not bind or listen.
inline int listenLoopback(uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, backlog) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Writes all of `size` bytes; false when the connection failed first.
inline bool sendAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t at = 0;
    while (at < size) {
        const ssize_t n = ::send(fd, bytes + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// A loopback port that nobody listens on now, drawn at random from below the kernel's ephemeral
// range: a port the kernel handed out (as getsockname after binding port 0 does) is also what it
// hands the next outgoing connection, so a parallel test's client could take it before our server
// binds it. Below the range only another listener can, and a random draw makes that unlikely.
inline uint16_t freePort() {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int high = std::clamp(ephemeralLow, 10001, 65536) - 1;
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<int> pick(10000, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(pick(draw)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) return ntohs(address.sin_port);
    }
    return 0;
}

} // namespace loftsound::test
