// loftsound-link: an emulated network path between two network namespaces, for tests and
// benchmarks that need a limited, lossy or slow path (this kernel has no netem qdisc).
//
// It makes the TAP device NAME_A in the namespace it was started in, then moves itself into a new
// network namespace, makes NAME_B there and brings that namespace's loopback up. It prints
// "ready PID" once both exist; run programs in the new namespace with
// `nsenter --net=/proc/PID/ns/net ...`. The namespace lives as long as this process or anything
// running in it. Addresses and routes are the caller's (ip addr add ... on each side).
//
// Ethernet frames cross in both directions through the same model, per direction: random loss,
// a rate limit with a FIFO of at most `queue` milliseconds (tail drop, as tbf does), then a fixed
// one-way delay. Commands on standard input, one per line, change it at any time:
//   rate BITS_PER_SECOND   (0: unlimited)     loss PERCENT     delay ONE_WAY_MS     queue MS
// End of input ends the emulator. "stats" prints "stats FORWARDED DROPPED_LOSS DROPPED_QUEUE".

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Model {
    std::atomic<double> rate{0};      // bit/s, 0 = unlimited
    std::atomic<double> loss{0};      // 0 ... 1
    std::atomic<double> delayMs{0};   // one way
    std::atomic<double> queueMs{100}; // longest wait for the rate limit
    std::atomic<uint64_t> forwarded{0}, lostRandom{0}, lostQueue{0};
};

int openTap(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool linkUp(const std::string& name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return ok;
}

// One direction: a reader that decides each frame's fate and a writer that lets it out on time.
class Direction {
public:
    Direction(int from, int to, Model& model, unsigned seed)
        : from_(from), to_(to), model_(model), random_(seed) {}
    void start() {
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }
    void stop() {
        stopping_ = true;
        wake_.notify_all();
        reader_.join();
        writer_.join();
    }

private:
    struct Frame {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    void read() {
        std::vector<uint8_t> buffer(65536);
        std::uniform_real_distribution<double> uniform(0, 1);
        while (!stopping_) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(from_, buffer.data(), buffer.size());
            if (n <= 0) continue;
            const auto now = Clock::now();
            if (uniform(random_) < model_.loss.load()) {
                ++model_.lostRandom;
                continue;
            }
            auto leaves = now;
            if (const double rate = model_.rate.load(); rate > 0) {
                // The link is busy until the frames before it have been sent.
                leaves = std::max(now, busyUntil_) + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(double(n) * 8 / rate));
                if (leaves - now > std::chrono::duration<double, std::milli>(model_.queueMs.load())) {
                    ++model_.lostQueue;
                    continue;
                }
                busyUntil_ = leaves;
            }
            const auto due = leaves + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(model_.delayMs.load()));
            std::lock_guard guard(lock_);
            queue_.push_back({std::max(due, lastDue_), {buffer.begin(), buffer.begin() + n}});
            lastDue_ = queue_.back().due; // a shorter delay set later never reorders frames
            wake_.notify_all();
        }
    }
    void write() {
        std::unique_lock guard(lock_);
        while (!stopping_) {
            if (queue_.empty()) {
                wake_.wait_for(guard, std::chrono::milliseconds(100));
                continue;
            }
            const auto due = queue_.front().due;
            if (Clock::now() < due) {
                wake_.wait_until(guard, due);
                continue;
            }
            Frame frame = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            if (::write(to_, frame.bytes.data(), frame.bytes.size()) > 0) ++model_.forwarded;
            guard.lock();
        }
    }

    const int from_, to_;
    Model& model_;
    std::mt19937 random_;
    Clock::time_point busyUntil_{};
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Frame> queue_;
    Clock::time_point lastDue_{};
    std::thread reader_, writer_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME_A NAME_B\n", argv[0]);
        return 2;
    }
    const int a = openTap(argv[1]);
    if (a < 0 || !linkUp(argv[1])) {
        std::perror("TAP device A");
        return 1;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return 1;
    }
    const int b = openTap(argv[2]);
    if (b < 0 || !linkUp(argv[2]) || !linkUp("lo")) {
        std::perror("TAP device B");
        return 1;
    }
    Model model;
    Direction ab(a, b, model, 1), ba(b, a, model, 2);
    ab.start();
    ba.start();
    std::printf("ready %d\n", int(getpid()));
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        double value = 0;
        words >> command >> value;
        if (command == "rate")
            model.rate = value;
        else if (command == "loss")
            model.loss = value / 100;
        else if (command == "delay")
            model.delayMs = value;
        else if (command == "queue")
            model.queueMs = value;
        else if (command == "stats") {
            std::printf("stats %llu %llu %llu\n", (unsigned long long)model.forwarded.load(),
                        (unsigned long long)model.lostRandom.load(),
                        (unsigned long long)model.lostQueue.load());
            std::fflush(stdout);
        }
    }
    ab.stop();
    ba.stop();
    close(a);
    close(b);
    return 0;
}
