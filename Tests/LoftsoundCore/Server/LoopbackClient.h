#pragma once

#include "HTTPWire.h"

#include "Support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace loftsound::test {

// A blocking TCP client on 127.0.0.1 that speaks just enough WebSocket for the tests: the
// upgrade, masked frames out, unmasked frames in.
class LoopbackClient {
public:
    struct Frame {
        uint8_t opcode = 0;
        std::string payload;
    };

    ~LoopbackClient() { close(); }

    // `receiveBuffer` > 0 shrinks the socket's receive buffer before connecting (a slow phone).
    bool connect(uint16_t port, int receiveBuffer = 0) {
        fd_ = connectLoopback(port, receiveBuffer);
        return fd_ >= 0;
    }

    // Sends small writes at once (a microphone's frames) instead of gathering them.
    void sendImmediately() {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // A send that waits longer than `timeout` for room fails (errno EAGAIN) instead of blocking.
    void sendTimeout(std::chrono::milliseconds timeout) {
        const timeval limit{time_t(timeout.count() / 1000), suseconds_t(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool sendRaw(const std::string& bytes) { return sendAll(fd_, bytes.data(), bytes.size()); }

    // Sends the upgrade and returns the answer's head (without the blank line), or "" on failure.
    std::string upgrade(const std::string& target, const std::string& extraHeaders = "") {
        sendRaw("GET " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                extraHeaders + "\r\n");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!readSome(deadline)) return buffer_;
        }
        const size_t end = buffer_.find("\r\n\r\n");
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        return head;
    }

    void sendFrame(uint8_t opcode, const std::string& payload) { sendRaw(clientFrame(opcode, payload)); }

    std::optional<Frame> nextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto frame = takeFrame()) return frame;
            if (!readSome(deadline)) return std::nullopt;
        }
    }

    // Everything until the peer closes (or the deadline).
    std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) {
        }
        return std::exchange(buffer_, {});
    }

    bool closedByPeer() const { return closed_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (closed_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, size_t(n));
        return true;
    }

    std::optional<Frame> takeFrame() {
        if (buffer_.size() < 2) return std::nullopt;
        const uint8_t opcode = uint8_t(buffer_[0]) & 0x0F;
        uint64_t length = uint8_t(buffer_[1]) & 0x7F;
        size_t header = 2;
        if (length == 126) {
            if (buffer_.size() < 4) return std::nullopt;
            length = (uint64_t(uint8_t(buffer_[2])) << 8) | uint8_t(buffer_[3]);
            header = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | uint8_t(buffer_[2 + i]);
            header = 10;
        }
        if (buffer_.size() < header + length) return std::nullopt;
        Frame frame{opcode, buffer_.substr(header, length)};
        buffer_.erase(0, header + length);
        return frame;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    ::pclose(pipe);
    return output;
}

} // namespace loftsound::test
