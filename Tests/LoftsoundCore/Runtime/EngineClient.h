/*
 * Gives runtime tests a polling helper, counts of this process's threads and sockets, a small HTTP
 * and WebSocket client, and a loudness measure for audio payloads. The client connects in its
 * constructor; head and upgrade then send a request and take the response head, after which
 * readFrame and sendBinary exchange frames. Everything received goes through fill into buffer_,
 * and the readers consume it from the front. Failing to connect or send throws, while a time-out
 * or a closed connection comes back as false, an empty optional or partial text.
 */
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoftsoundCore/Runtime/PrivateNetwork.h"

namespace loftsound::test {

using namespace std::chrono_literals;

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds deadline = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return pred();
}

// Counts the entries of a folder, or with linkPrefix only the symbolic links whose target starts
// with it. Returns -1 when the folder cannot be opened.
inline int countEntries(const char* folder, const char* linkPrefix = nullptr) {
    int count = 0;
    DIR* dir = ::opendir(folder);
    if (!dir) return -1;
    while (dirent* entry = ::readdir(dir)) {
        // Leaves out "." and "..", along with any hidden entry.
        if (entry->d_name[0] == '.') continue;
        if (linkPrefix) {
            // readlink adds no terminator, so the buffer is zeroed and its last byte kept back.
            char target[256] = {};
            const std::string path = std::string(folder) + "/" + entry->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
            if (std::strncmp(target, linkPrefix, std::strlen(linkPrefix)) != 0) continue;
        }
        ++count;
    }
    ::closedir(dir);
    return count;
}
// Linux lists one entry per thread here, the calling thread included.
inline int threadCount() {
    return countEntries("/proc/self/task");
}
// Socket descriptors link to "socket:[number]". Clients a test holds open in this process count as
// well.
inline int socketCount() {
    return countEntries("/proc/self/fd", "socket:");
}

// A blocking TCP client on 127.0.0.1 that speaks just enough HTTP and WebSocket for the tests.
class EngineClient {
public:
    explicit EngineClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand first.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~EngineClient() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    // The probe is a real connection, which the server sees open and close again at once.
    static bool canConnect(uint16_t port) {
        try {
            EngineClient client(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void write(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        size_t done = 0;
        while (done < size) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a signal that would end the test process.
            const auto n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += size_t(n);
        }
    }
    void write(const std::string& text) { write(text.data(), text.size()); }

    // Reads at least `count` more bytes into the buffer; false on close or time-out.
    bool fill(size_t count, std::chrono::milliseconds timeout = 10000ms) {
        // Counts on top of what is already buffered: with 3 bytes there and a count of 2, it waits
        // for 5.
        const size_t want = buffer_.size() + count;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (buffer_.size() < want) {
            // Worked out anew each round, so the time-out covers the whole call and not each
            // single read.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            uint8_t chunk[65536];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            // May bring in more than was asked for; the surplus stays for the next reader, as do
            // bytes received before a time-out.
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
        return true;
    }

    // The response head of an HTTP request (status line and headers).
    std::string head(const std::string& request) {
        write(request);
        for (;;) {
            const std::string text(buffer_.begin(), buffer_.end());
            const auto end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Removes the head and its blank line only. A first WebSocket frame may have
                // arrived in the same read and must stay for readFrame.
                buffer_.erase(buffer_.begin(), buffer_.begin() + long(end + 4));
                return text.substr(0, end);
            }
            // On close or time-out the caller gets whatever has come so far.
            if (!fill(1)) return text;
        }
    }

    // Opens a WebSocket on `path`; true when the server switched protocols.
    bool upgrade(const std::string& path) {
        const std::string response =
            head("GET " + path +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Protocol: loftsound.v1\r\n\r\n");
        return response.rfind("HTTP/1.1 101", 0) == 0;
    }

    struct Frame {
        int opcode = 0;
        std::vector<uint8_t> payload;
    };
    // The next whole frame from the server (unmasked).
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 10000ms) {
        // Each of the three fill calls gets the full time-out, so a slow frame can take up to
        // three times as long.
        if (buffer_.size() < 2 && !fill(2 - buffer_.size(), timeout)) return std::nullopt;
        // The low seven bits are the length itself up to 125; 126 means that two length bytes
        // follow, 127 that eight do.
        size_t length = buffer_[1] & 0x7F;
        size_t headerBytes = 2;
        if (length == 126) headerBytes = 4;
        if (length == 127) headerBytes = 10;
        if (buffer_.size() < headerBytes && !fill(headerBytes - buffer_.size(), timeout)) return std::nullopt;
        if (length >= 126) {
            length = 0;
            // Most significant byte first: 0x01 0x00 gives 256.
            for (size_t i = 2; i < headerBytes; ++i)
                length = length << 8 | buffer_[i];
        }
        // Nothing has been consumed up to here, so after a time-out the next call starts at the
        // same frame again.
        if (buffer_.size() < headerBytes + length && !fill(headerBytes + length - buffer_.size(), timeout))
            return std::nullopt;
        Frame frame;
        frame.opcode = buffer_[0] & 0x0F;
        frame.payload.assign(buffer_.begin() + long(headerBytes),
                             buffer_.begin() + long(headerBytes + length));
        buffer_.erase(buffer_.begin(), buffer_.begin() + long(headerBytes + length));
        return frame;
    }

    // One masked binary frame to the server.
    void sendBinary(const std::vector<uint8_t>& payload) {
        // 0x82 marks a final frame with the binary opcode 2.
        std::vector<uint8_t> frame{0x82};
        if (payload.size() < 126) {
            frame.push_back(uint8_t(0x80 | payload.size()));
        } else {
            // The length goes into two bytes, so a payload must stay below 65536 bytes. 300 is
            // sent as 0x01 0x2C.
            frame.push_back(0x80 | 126);
            frame.push_back(uint8_t(payload.size() >> 8));
            frame.push_back(uint8_t(payload.size()));
        }
        // WebSocket requires masking from client to server. The key travels in the frame, so a
        // fixed one will do.
        const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.insert(frame.end(), mask, mask + 4);
        for (size_t i = 0; i < payload.size(); ++i)
            frame.push_back(payload[i] ^ mask[i % 4]);
        write(frame.data(), frame.size());
    }

private:
    int fd_ = -1;
    // Bytes received but not yet consumed, shared by head and readFrame.
    std::vector<uint8_t> buffer_;
};

// The largest absolute sample of a PCM frame (its 8-byte header skipped).
inline int peakOfPCMFrame(const std::vector<uint8_t>& payload) {
    int peak = 0;
    // Stops before an odd last byte; a payload without samples gives 0.
    for (size_t i = 8; i + 1 < payload.size(); i += 2) {
        // Low byte first, then read as signed: 0x00 0x80 becomes -32768, whose absolute value
        // 32768 still fits because sample is an int.
        const int sample = int16_t(uint16_t(payload[i] | payload[i + 1] << 8));
        peak = std::max(peak, sample < 0 ? -sample : sample);
    }
    return peak;
}

} // namespace loftsound::test
