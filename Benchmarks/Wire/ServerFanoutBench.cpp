// Frames per second through one BroadcastGroup to 1, 10 and 100 loopback clients, against the
// baseline of one writev of the same bytes on one loopback socket, measured in the same run.
// Each client is a real TCP connection read by a poll loop; a batch counts as done when every
// byte has arrived at the clients.
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/Listener.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace loftsound;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t payloadBytes = 3840; // 20 ms of 48 kHz 16-bit stereo PCM
constexpr int framesPerBatch = 256;
// Stays zero until a baseline run stores its result, so zero means "not measured". The library may
// call the benchmark several times while it settles the iteration count; each call overwrites
// this, and the last one counts.
std::atomic<double> baselineNsPerWrite{0};

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    return fd;
}

// Reads and discards everything arriving on a set of sockets, counting the bytes.
class Drain {
public:
    // Takes over the descriptors and closes them in the destructor. The thread starts inside the
    // initializer list, so thread_ must stay the last member: members are built in declaration
    // order, and run() uses fds_, stop_ and bytes_ at once.
    explicit Drain(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
    ~Drain() {
        stop_ = true;
        // Joined before the descriptors are closed, so the thread never polls a closed number or
        // one the system has already given to another socket.
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    uint64_t bytes() const { return bytes_.load(); }

private:
    void run() {
        std::vector<pollfd> polls;
        for (int fd : fds_)
            polls.push_back({fd, POLLIN, 0});
        std::vector<uint8_t> scratch(1 << 18);
        while (!stop_) {
            // The 50 ms timeout bounds how long an idle thread takes to notice stop_. Timeouts and
            // interrupted polls both just go round again.
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (auto& p : polls) {
                if (!(p.revents & POLLIN)) continue;
                // These sockets are in blocking mode, so the flag keeps one of them from holding
                // up the rest. End of stream (0) and errors (-1) add nothing to the count.
                const auto n = ::recv(p.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                if (n > 0) bytes_ += uint64_t(n);
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

struct Fixture {
    std::shared_ptr<SerialQueue> network = std::make_shared<SerialQueue>("loftsound.net");
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("loftsound.server");
    std::shared_ptr<Listener> listener;
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock: the listener's callback appends, next() takes from the front.
    std::deque<std::shared_ptr<Connection>> accepted;

    Fixture() {
        // Assigned in the constructor body, when the lock, condition and deque already exist,
        // because the callback uses them as soon as a client connects.
        listener = Listener::start({}, network, queue, [this](std::shared_ptr<Connection> connection) {
            // Started before it is queued, so next() hands out only started connections. Whatever
            // the client sends is ignored.
            connection->start([](Connection::Received&&) {});
            std::lock_guard guard(lock);
            accepted.push_back(std::move(connection));
            changed.notify_all();
        });
    }
    ~Fixture() { listener->cancel(); }
    std::shared_ptr<Connection> next() {
        std::unique_lock guard(lock);
        // The predicate covers a connection accepted before this wait began as well as spurious
        // wake-ups.
        changed.wait(guard, [&] { return !accepted.empty(); });
        auto c = accepted.front();
        accepted.pop_front();
        return c;
    }
};

// Spins until the drain's running total reaches the given one. The total is never reset, so
// callers pass a cumulative figure, not the size of one batch.
void waitFor(const Drain& drain, uint64_t bytes) {
    while (drain.bytes() < bytes)
        std::this_thread::yield();
}

// A connected pair of plain loopback TCP sockets, made without the connection layer.
std::pair<int, int> rawPair() {
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so bind picks a free one and getsockname writes it back into
    // address for the client to use.
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw listener");
    // One thread can do both ends: the kernel completes the handshake from the listen backlog, so
    // connect returns before accept is called.
    const int client = connectTo(ntohs(address.sin_port));
    const int server = ::accept(listening, nullptr, nullptr);
    ::close(listening);
    return {server, client};
}

// Baseline: the same frame bytes written with one blocking writev per frame on one loopback
// socket set up like an accepted one (no-delay, 64 KiB send buffer), read by the same drain.
void BM_WritevBaseline(benchmark::State& state) {
    const auto [writer, reader] = rawPair();
    const int bufferSize = 65536;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    const int one = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Drain drain({reader});
    // Encoded once, outside the timed loop, so the baseline holds no encoding cost; BM_GroupFanout
    // encodes each frame inside its timing.
    const auto frame = WSCodec::encode(WebSocketOpcode::binary, std::vector<uint8_t>(payloadBytes, 7));
    uint64_t expected = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < framesPerBatch; ++i) {
            // A 3840-byte payload needs the 16-bit length form, so an unmasked header is 2 + 2 = 4
            // bytes and the frame 3844. The const_cast is needed because iovec has no const
            // pointer; writev only reads.
            iovec parts[2] = {{const_cast<uint8_t*>(frame.data()), 4},
                              {const_cast<uint8_t*>(frame.data()) + 4, frame.size() - 4}};
            // A blocking socket takes the whole vector or fails.
            if (::writev(writer, parts, 2) != ssize_t(frame.size())) throw std::runtime_error("writev");
        }
        expected += uint64_t(frame.size()) * framesPerBatch;
        waitFor(drain, expected);
        // Taken after the drain has caught up, so the time covers arrival as well as the writes.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    ::close(writer);
    const double writes = double(state.iterations()) * framesPerBatch;
    if (writes > 0) baselineNsPerWrite = seconds * 1e9 / writes;
    state.counters["ns_per_write"] = writes > 0 ? seconds * 1e9 / writes : 0;
    state.SetItemsProcessed(int64_t(writes));
}

void BM_GroupFanout(benchmark::State& state) {
    const int members = int(state.range(0));
    Fixture fixture;
    BroadcastGroup group({int64_t(1) << 30, int64_t(1) << 29, 60});
    std::vector<int> fds;
    for (int i = 0; i < members; ++i) {
        // Connects and accepts one client at a time, so each descriptor is paired with its member
        // before the next one starts.
        fds.push_back(connectTo(fixture.listener->port()));
        group.add(std::make_shared<ServerClient>(fixture.next(), false, false));
    }
    Drain drain(fds);
    // Taken once before timing; membership does not change during the run.
    const auto snapshot = group.snapshot();
    uint64_t expected = 0;
    int64_t dropped = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < framesPerBatch; ++i) {
            // One encoded buffer is shared by all members, so encoding is paid once per frame
            // however many clients there are.
            const auto frame = std::make_shared<const std::vector<uint8_t>>(
                WSCodec::encode(WebSocketOpcode::binary, std::vector<uint8_t>(payloadBytes, uint8_t(i))));
            for (const auto& member : snapshot)
                if (group.deliver(frame, member) != BroadcastGroup::Delivery::send) ++dropped;
        }
        // With 10 members, one batch adds 3844 × 256 × 10 = 9,840,640 bytes.
        expected += uint64_t(payloadBytes + 4) * framesPerBatch * uint64_t(members);
        waitFor(drain, expected);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    for (const auto& member : snapshot)
        member->connection->cancel();
    // Three iterations with 10 members give 3 × 256 × 10 = 7680 deliveries, but only 768 frames
    // for frames_per_s.
    const double deliveries = double(state.iterations()) * framesPerBatch * members;
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()) * framesPerBatch, benchmark::Counter::kIsRate);
    state.counters["deliveries_per_s"] = benchmark::Counter(deliveries, benchmark::Counter::kIsRate);
    state.counters["dropped"] = double(dropped);
    // The cost of one frame to one member, as a multiple of one writev of the same bytes.
    const double nsPerDelivery = deliveries > 0 ? seconds * 1e9 / deliveries : 0;
    state.counters["ns_per_frame_member"] = nsPerDelivery;
    // Left out when the baseline has not run in this process, for example when a filter selects
    // only this benchmark.
    if (baselineNsPerWrite > 0) state.counters["vs_writev"] = nsPerDelivery / baselineNsPerWrite;
    state.SetItemsProcessed(int64_t(deliveries));
}

} // namespace

// Registered first because benchmarks run in registration order by default, and the fan-out needs
// the baseline figure. Manual time makes the library use the values given to SetIterationTime.
BENCHMARK(BM_WritevBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupFanout)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
