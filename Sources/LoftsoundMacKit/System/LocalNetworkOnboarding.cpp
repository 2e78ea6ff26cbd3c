/*
 * Sends one plain HTTP request to the engine's health path and logs the status or the error,
 * without reporting the result to the caller. The host is checked and formatted first, then a
 * detached thread resolves it, connects, sends and reads just enough for a status line. The
 * sockets are non-blocking and each wait goes through one poll helper, so connecting, sending and
 * receiving share a single deadline. The first-run flag is written before the probe and does not
 * decide whether it happens.
 */
#include "LoftsoundMacKit/System/LocalNetworkOnboarding.h"

#include "LoftsoundMacKit/App/AppLog.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace loftsound::LocalNetworkOnboarding {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto probeTimeout = std::chrono::seconds(3);

// Closes its descriptor on leaving scope, which lets get return from any step without cleanup of
// its own.
class Socket {
public:
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

// Never negative: poll takes a negative timeout as "wait for ever".
int millisLeft(Clock::time_point end) {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
}

// Waits for `events` on the socket until the deadline: 0, or the errno of what went wrong.
int await(int fd, short events, Clock::time_point end) {
    // A signal restarts the wait with the time that is left, so interruptions cannot stretch the
    // deadline.
    while (true) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisLeft(end));
        // An error or hang-up also makes poll return a positive count; the socket call that
        // follows is what reports it.
        if (ready > 0) return 0;
        if (ready == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

int connectTo(const addrinfo& address, Socket& socket, Clock::time_point end) {
    socket.fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) return errno;
    if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    if (const int waited = await(socket.fd, POLLOUT, end)) return waited;
    // Becoming writable only says that the connection attempt has ended; SO_ERROR says how, with 0
    // for success.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// The status of the answer, -1 when it is no HTTP answer; or the error's text.
struct ProbeResult {
    int status = -1;
    std::string error;
};

ProbeResult get(const std::string& host, uint16_t port, const std::string& hostHeader) {
    // Taken before the name is resolved, so a slow lookup leaves less time for the connection and
    // the answer.
    const auto end = Clock::now() + probeTimeout;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0)
        return {-1, std::string("could not resolve ") + host + ": " + ::gai_strerror(failed)};
    Socket socket;
    int error = ECONNREFUSED;
    for (addrinfo* address = found; address; address = address->ai_next) {
        // A fresh socket for each address, closed at the end of the pass when the attempt failed.
        Socket attempt;
        error = connectTo(*address, attempt, end);
        if (error == 0) {
            // Moves the open descriptor out and leaves -1 behind, so the destructor of attempt has
            // nothing to close.
            std::swap(socket.fd, attempt.fd);
            break;
        }
        // The deadline covers all addresses together, so after a time-out there is no time left
        // for the next one.
        if (error == ETIMEDOUT) break;
    }
    ::freeaddrinfo(found);
    if (socket.fd < 0) return {-1, error == ETIMEDOUT ? "the request timed out" : std::strerror(error)};

    const std::string request =
        "GET /health HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // A send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a
        // connection closed by the peer into an error code instead of a SIGPIPE, which would by
        // default end the process.
        const ssize_t wrote = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += size_t(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN)
            if (const int waited = await(socket.fd, POLLOUT, end); waited == 0) continue;
        return {-1, wrote < 0 && errno != EAGAIN ? std::strerror(errno) : "the request timed out"};
    }
    // Only the status line matters; the body is ignored.
    std::string head;
    // The size is tested before each read of up to 512 bytes, so head ends at 1535 bytes at most
    // even if no line break ever comes.
    while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
        if (const int waited = await(socket.fd, POLLIN, end))
            return {-1, waited == ETIMEDOUT ? "the request timed out" : std::strerror(waited)};
        char buffer[512];
        const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return {-1, std::strerror(errno)};
        // The peer closed early: whatever has arrived is still judged below, and only an empty
        // answer is an error.
        if (got == 0) break;
        head.append(buffer, size_t(got));
    }
    if (head.empty()) return {-1, "the server closed the connection without an answer"};
    // "HTTP/1.x NNN reason": anything else is not an HTTP answer (status -1, no error).
    if (head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12 && head[8] == ' ' && std::isdigit(head[9]) &&
        std::isdigit(head[10]) && std::isdigit(head[11]))
        return {std::stoi(head.substr(9, 3)), {}};
    return {-1, {}};
}

bool isHostCharacter(char c) {
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // plain char can hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
           c == '%';
}

} // namespace

std::optional<std::string> healthAddress(const std::string& host, uint16_t port) {
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host)
        if (!isHostCharacter(c)) return std::nullopt;
    // A colon is taken as the sign of an IPv6 literal, which needs brackets to keep it apart from
    // the port: "::1" with 7788 becomes "[::1]:7788".
    const bool ipv6 = host.find(':') != std::string::npos;
    // A zone index ("%eth0") belongs to IPv6 literals only.
    if (!ipv6 && host.find('%') != std::string::npos) return std::nullopt;
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/health";
}

void probe(const std::string& host, uint16_t port, std::function<void()> finished) {
    const auto address = healthAddress(host, port);
    if (!address) {
        // Here the callback runs on the caller's thread before this returns; after a real probe it
        // runs on the probe's thread.
        if (finished) finished();
        return;
    }
    AppLog::info("local-network onboarding: probing " + *address);
    const std::string hostHeader = address->substr(7, address->size() - 7 - 7);
    std::thread([host, port, hostHeader, finished = std::move(finished)] {
        const auto result = get(host, port, hostHeader);
        if (!result.error.empty())
            AppLog::info(
                "local-network onboarding probe finished with error (expected if not yet permitted): " +
                result.error);
        else
            AppLog::info("local-network onboarding probe succeeded, status " + std::to_string(result.status));
        if (finished) finished();
    }).detach();
}

void run(const std::string& host, uint16_t port, const Flag& explained) {
    // The flag first, so that it holds even if the process ends during the probe.
    if (explained.isSet && explained.set && !explained.isSet()) explained.set();
    // Runs whether or not the flag was already set, so each call probes.
    probe(host, port);
}

} // namespace loftsound::LocalNetworkOnboarding
