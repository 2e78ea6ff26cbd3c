// What each WebRTC session costs the engine: the engine's CPU, as a percentage of one core, with 1,
// 4 and 8 sessions for three kinds of session (audio with the card track idle, audio with the
// 480 x 270 card, audio with the 720p test pattern as the screen), per session and as a ratio
// against the 1-session figure measured in the same run. Beside each, the spacing of the device's
// 10 ms playout pulls while those sessions run.
//
// The pages are webrtcbin answerers (they send a tone as their microphone) in a second process,
// this program started again with --answerers, so their CPU stays out of the engine's figure. Both
// run in a network namespace of their own, where ICE has only 127.0.0.1.

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Runtime/PrivateNetwork.h"
#include "LoftsoundCore/Video/TestPatternSource.h"
#include "LoftsoundCore/WebRTC/VideoTrackFeeder.h"
#include "LoftsoundCore/WebRTC/WebRTCLog.h"
#include "LoftsoundCore/WebRTC/WebRTCTransport.h"
#include "Support/WebRTCAnswerer.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace loftsound;
using Clock = std::chrono::steady_clock;

namespace {

// One signalling message per datagram of a SOCK_SEQPACKET pair: a header line ("offer 3",
// "candidate 3 0", ...), then the SDP or candidate text.
class Channel {
public:
    // The descriptor is borrowed: Channel never closes it, so whoever made it does.
    explicit Channel(int fd) : fd_(fd) {}
    void send(const std::string& header, const std::string& body = {}) {
        const std::string message = header + "\n" + body;
        std::lock_guard guard(lock_);
        // MSG_NOSIGNAL makes a write to a side that has gone fail with an error, which is dropped
        // here, where SIGPIPE would end the process.
        [[maybe_unused]] auto sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    }
    struct Message {
        std::vector<std::string> words;
        std::string body;
    };
    // Absent once the other side is gone.
    std::optional<Message> receive() {
        // SOCK_SEQPACKET keeps message bounds, so one recv takes exactly one message; 256 KiB is
        // the longest that fits whole.
        std::vector<char> buffer(1 << 18);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // Zero means the other side closed and a negative value means an error; both end the
        // caller's receive loop.
        if (n <= 0) return std::nullopt;
        const std::string text(buffer.data(), size_t(n));
        // Without a newline the whole text is the header and the body stays empty.
        const size_t newline = std::min(text.find('\n'), text.size());
        Message message;
        std::istringstream header(text.substr(0, newline));
        for (std::string word; header >> word;)
            message.words.push_back(word);
        if (newline < text.size()) message.body = text.substr(newline + 1);
        // An empty header still yields one empty word, so callers may read words[0] unchecked.
        if (message.words.empty()) message.words.emplace_back();
        return message;
    }

private:
    const int fd_;
    std::mutex lock_;
};

// ---- the pages' process

int runAnswerers(int fd) {
    // GStreamer has to be initialised before the first answerer is made.
    gst_init(nullptr, nullptr);
    Channel channel(fd);
    std::map<std::string, std::unique_ptr<test::WebRTCAnswerer>> pages;
    while (auto message = channel.receive()) {
        const auto& words = message->words;
        // "quit" carries no session id, so it is tested before messages of fewer than two words
        // are skipped.
        if (words[0] == "quit") break;
        if (words.size() < 2) continue;
        const std::string& id = words[1];
        if (words[0] == "offer") {
            auto page = std::make_unique<test::WebRTCAnswerer>(test::WebRTCAnswerer::Options{true, false});
            // The id is copied into the callbacks because the message it refers to is gone after
            // this turn of the loop, while the page lives on in the map.
            page->onAnswer = [&channel, id](const std::string& sdp) { channel.send("answer " + id, sdp); };
            page->onCandidate = [&channel, id](int mline, const std::string& candidate) {
                channel.send("candidate " + id + " " + std::to_string(mline), candidate);
            };
            // The callbacks are set before the offer goes in, so an answer or candidate that comes
            // at once is not lost. Storing the page afterwards is fine: only this thread reads the
            // channel, so no candidate is looked up in between.
            page->takeOffer(message->body);
            pages[id] = std::move(page);
        } else if (words[0] == "candidate" && words.size() == 3) {
            // A candidate for a session that is already closed, or was never offered, is dropped.
            if (auto it = pages.find(id); it != pages.end())
                it->second->takeCandidate(std::atoi(words[2].c_str()), message->body);
        } else if (words[0] == "close") {
            pages.erase(id);
        }
    }
    // The pages' callbacks hold a reference to the channel, so the pages go first.
    pages.clear();
    return 0;
}

// ---- the engine's process

double cpuSeconds() {
    // User and system time of all threads in this process; the pages' process is not counted.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads so far, summed by thread name with digits left out
// ("queue3:src" counts as "queue:src"), so the sessions' like threads add up.
std::map<std::string, double> threadSeconds() {
    std::map<std::string, double> seconds;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm"), statFile(task.path() / "stat");
        std::string comm, stat;
        std::getline(commFile, comm);
        std::getline(statFile, stat);
        // The thread name stands in parentheses and may itself hold spaces or a ')', so fields are
        // counted from the last ')'. A thread that ended after the listing leaves an empty line
        // and is skipped.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Skipping ") " lands on field 3 of the stat line, which is why the loop below counts from
        // 3.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::atof(field.c_str()); // utime, stime
        std::erase_if(comm, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        seconds[comm] += ticks / tick;
    }
    return seconds;
}

// The first figure in the file is the 1-minute average.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
}

// Unset, unreadable, zero and negative values all give the fallback, since atof returns 0 for text
// that is no number.
double envSeconds(const char* name, double fallback) {
    const char* value = std::getenv(name);
    const double seconds = value ? std::atof(value) : 0;
    return seconds > 0 ? seconds : fallback;
}

enum class Kind { audio, card, screen };

// One transport serves all runs, with two threads beside it: reader_ hands the pages' answers and
// candidates to it, and sender_ feeds it a tone. run() opens sessions, measures and closes them
// again; runs must follow one another, because they share the pull stamps, the connected set and
// the round number.
class Engine {
public:
    explicit Engine(Channel& channel) : channel_(channel) {
        WebRTCLog::setSink([](const std::string&) {});
        transport_ = WebRTCTransport::make(WebRTCConfiguration{true, 50});
        // Without a transport neither thread is started; operator bool reports it, and the
        // destructor's joinable() checks allow for it.
        if (!transport_) return;
        // The transport's own playout handler, with a time stamp taken first.
        std::weak_ptr<WebRTCTransport> weak = transport_;
        // Reserved once so that stamping never allocates inside the playout handler. At one pull
        // per 10 ms this is room for 1000 s.
        pulls_.reserve(100000);
        // The transport's own device holds this handler, so a shared pointer in it would keep the
        // transport alive in a cycle.
        transport_->audioDevice()->setPlayoutHandler([this, weak](const int16_t* samples, int64_t frames) {
            {
                std::lock_guard guard(pullsLock_);
                if (stamping_ && pulls_.size() < pulls_.capacity()) pulls_.push_back(Clock::now());
            }
            if (auto transport = weak.lock()) transport->deliverPhoneMic(samples, frames);
        });
        reader_ = std::thread([this] { readPages(); });
        // The computer's sound: a 1 kHz tone in 20 ms chunks, as the sender hands them on.
        sender_ = std::thread([this] {
            // 20 ms at 48 kHz is 960 frames of two channels: 1920 samples, or the 3840 bytes
            // passed to send().
            std::vector<int16_t> chunk(960 * 2);
            double phase = 0;
            auto next = Clock::now();
            while (sending_) {
                // The phase runs on from chunk to chunk, so the tone has no jump at the joins. One
                // period is 48 frames, 20 periods to a chunk.
                for (size_t i = 0; i < 960; ++i, phase += 2 * M_PI * 1000 / 48000)
                    chunk[2 * i] = chunk[2 * i + 1] = int16_t(8000 * std::sin(phase));
                transport_->send(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * 2);
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
        videoQueue_ = std::make_shared<SerialQueue>("bench.screen");
    }
    ~Engine() {
        // Both threads use transport_, so they are joined before it is released. "quit" ends the
        // pages' loop and so their process, which closes the socket reader_ is waiting on.
        sending_ = false;
        if (sender_.joinable()) sender_.join();
        channel_.send("quit");
        if (reader_.joinable()) reader_.join(); // ends when the pages' process closes its end
        transport_.reset();
    }
    explicit operator bool() const { return transport_ != nullptr; }

    // cpuPercent is relative to one core, so several busy threads can take it above 100.
    struct Figures {
        int connected = 0;
        double cpuPercent = 0;
        double pullMedianMs = 0, pullP99Ms = 0, pullWorstMs = 0;
        std::string load;
        std::vector<std::pair<double, std::string>> busiest; // % of one core, thread name
    };

    // Opens the sessions, waits for them to connect and for the warm-up, measures for the given
    // seconds, then closes everything so that the next run starts from none.
    Figures run(Kind kind, int sessions, double warmup, double seconds) {
        // The round number keeps ids apart between runs: the first session of the second run is
        // "2-0", so a late message for "1-0" cannot reach it.
        const std::string prefix = std::to_string(++round_) + "-";
        std::shared_ptr<TestPatternSource> pattern;
        if (kind == Kind::screen) {
            pattern = TestPatternSource::make(videoQueue_, VideoQuality::p720);
            auto* transport = transport_.get();
            pattern->onImage = [transport](const std::shared_ptr<const PixelBuffer>& image, double) {
                transport->pushVideoFrame(image);
            };
            // The pattern is started and stopped on its own queue; sync() returns once that is
            // done.
            videoQueue_->sync([&] { pattern->start(); });
        }
        {
            std::lock_guard guard(connectedLock_);
            connected_.clear();
        }
        for (int i = 0; i < sessions; ++i) {
            const std::string id = prefix + std::to_string(i);
            // The offer and the candidates go out over the channel and the pages' replies come
            // back through readPages(). connected_ is a set, so a session that reports its
            // connection twice counts once.
            transport_->beginSession(
                id, kind == Kind::screen,
                [this, id](const SDPPayload& offer) { channel_.send("offer " + id, offer.sdp); },
                [this, id](const ICECandidatePayload& candidate) {
                    channel_.send("candidate " + id + " " + std::to_string(candidate.sdpMLineIndex),
                                  candidate.sdp);
                },
                [this, id] {
                    std::lock_guard guard(connectedLock_);
                    connected_.insert(id);
                },
                [] {});
        }
        if (kind == Kind::audio) {
            // Every session here got the card once; from now on its video track stays idle.
            WebRTCTransport* transport = transport_.get();
            transport->videoQueue().sync(
                [transport] { transport->placeholderFeeder().repeatLastImage(false, 0.5, 0); });
        }
        // A session that fails to connect does not stop the run: after 30 s the figures are taken
        // anyway, with the number that did connect. With 0 sessions the wait ends at once.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (connectedCount() < size_t(sessions) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));

        Figures figures;
        figures.connected = int(connectedCount());
        // Connection set-up and start-up work should be over before the counters are read.
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        {
            std::lock_guard guard(pullsLock_);
            // clear() keeps the capacity, so the room reserved in the constructor serves each run.
            pulls_.clear();
            stamping_ = true;
        }
        // Reading /proc costs CPU time itself, so the per-thread readings lie outside the two
        // cpuSeconds() readings.
        const auto threadsBefore = threadSeconds();
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = cpuSeconds() - cpuBefore;
        // The time that really passed is the divisor, so oversleeping does not distort the result:
        // 1.5 CPU seconds over 5 s is 30 %.
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        figures.cpuPercent = 100 * cpu / wall;
        for (const auto& [name, after] : threadSeconds()) {
            // A thread name missing from the first reading started during the run and counts from
            // zero.
            const auto before = threadsBefore.find(name);
            const double spent = after - (before == threadsBefore.end() ? 0 : before->second);
            figures.busiest.emplace_back(100 * spent / wall, name);
        }
        // Sorting through reverse iterators puts the largest share first.
        std::sort(figures.busiest.rbegin(), figures.busiest.rend());
        // The minimum matters: a plain resize to 5 would pad a shorter list with empty entries.
        figures.busiest.resize(std::min<size_t>(figures.busiest.size(), 5));
        figures.load = loadAverage();
        std::vector<double> gaps;
        {
            // The playout handler takes the same lock, so pulls_ stays unchanged while the gaps
            // are worked out.
            std::lock_guard guard(pullsLock_);
            stamping_ = false;
            for (size_t i = 1; i < pulls_.size(); ++i)
                gaps.push_back(std::chrono::duration<double, std::milli>(pulls_[i] - pulls_[i - 1]).count());
        }
        std::sort(gaps.begin(), gaps.end());
        if (!gaps.empty()) {
            figures.pullMedianMs = gaps[gaps.size() / 2];
            // A 5 s run gives about 500 pulls and 499 gaps, so this is index 494, the fifth
            // largest.
            figures.pullP99Ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
            figures.pullWorstMs = gaps.back();
        }

        for (int i = 0; i < sessions; ++i) {
            const std::string id = prefix + std::to_string(i);
            transport_->endSession(id);
            channel_.send("close " + id);
        }
        if (pattern) videoQueue_->sync([&] { pattern->stop(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the pages let go too
        return figures;
    }

private:
    // Runs on reader_ until the channel ends. Messages without a session id and unknown words are
    // ignored.
    void readPages() {
        while (auto message = channel_.receive()) {
            const auto& words = message->words;
            if (words.size() < 2) continue;
            if (words[0] == "answer") {
                transport_->setRemoteAnswer(words[1], message->body);
            } else if (words[0] == "candidate" && words.size() == 3) {
                const long mline = std::strtol(words[2].c_str(), nullptr, 10);
                transport_->addRemoteICECandidate(words[1],
                                                  ICECandidatePayload{message->body, int32_t(mline), {}});
            }
        }
    }
    size_t connectedCount() {
        std::lock_guard guard(connectedLock_);
        return connected_.size();
    }

    // Held by reference, so the channel must outlive the engine.
    Channel& channel_;
    std::shared_ptr<WebRTCTransport> transport_;
    std::shared_ptr<SerialQueue> videoQueue_;
    std::thread reader_, sender_;
    std::atomic<bool> sending_{true};
    int round_ = 0;
    // Guards connected_, which the sessions' callbacks fill while run() polls its size.
    std::mutex connectedLock_;
    std::set<std::string> connected_;
    // Guards pulls_ and stamping_, shared between the playout handler and run().
    std::mutex pullsLock_;
    bool stamping_ = false;
    std::vector<Clock::time_point> pulls_;
};

int runEngine(Channel& channel, const std::set<std::string>& only) {
    Engine engine(channel);
    if (!engine) {
        std::printf("skipped: the WebRTC elements are not installed\n");
        // Missing elements count as a skip, so the exit status is still 0.
        return 0;
    }
    const double warmup = 2, seconds = envSeconds("SECONDS_PER_RUN", 5);
    std::printf("engine CPU in %% of one core over %.0f s per run (the pages run in another process and\n"
                "send a tone back); 0 sessions is the fixed cost; load = 1-minute load average at the end\n",
                seconds);
    const struct {
        Kind kind;
        const char* word;
        const char* name;
    } kinds[] = {{Kind::audio, "audio", "audio only (the card track idle)"},
                 {Kind::card, "card", "audio + 480x270 card at 2 fps"},
                 {Kind::screen, "screen", "audio + 720p screen (test pattern, 60 fps)"}};
    for (const auto& [kind, word, name] : kinds) {
        // Words from the command line pick the kinds, such as "card screen"; with none given all
        // three run.
        if (!only.empty() && !only.contains(word)) continue;
        std::printf("%s\n", name);
        // The run without sessions has nothing to connect, so a shorter warm-up and half the time
        // do.
        const auto idle = engine.run(kind, 0, 0.5, seconds / 2);
        std::printf("  0 sessions: total %5.1f %%                                          load %s\n",
                    idle.cpuPercent, idle.load.c_str());
        // Set by the 1-session run, which therefore has to come first in the list below, and reset
        // for each kind.
        double onePerSession = 0;
        for (int sessions : {1, 4, 8}) {
            const auto figures = engine.run(kind, sessions, warmup, seconds);
            const double perSession = figures.cpuPercent / sessions;
            if (sessions == 1) onePerSession = perSession;
            // The total includes the fixed cost, so the ratio can fall below 1 as more sessions
            // share it: 6 % with one session and 32 % with eight is 4 % each, a ratio of 0.67. The
            // temporary string behind the last c_str() lives until printf returns.
            std::printf("  %d session%s: total %5.1f %%, per session %5.1f %%, ratio to 1 session %.2f;"
                        " pull spacing p50 %.2f ms, p99 %.2f ms, worst %.1f ms; load %s%s\n",
                        sessions, sessions == 1 ? " " : "s", figures.cpuPercent, perSession,
                        onePerSession > 0 ? perSession / onePerSession : 0.0, figures.pullMedianMs,
                        figures.pullP99Ms, figures.pullWorstMs, figures.load.c_str(),
                        figures.connected < sessions
                            ? (" (only " + std::to_string(figures.connected) + " connected)").c_str()
                            : "");
            if (sessions == 8) {
                std::printf("    busiest threads:");
                for (const auto& [percent, thread] : figures.busiest)
                    std::printf(" %s %.1f %%;", thread.c_str(), percent);
                std::printf("\n");
            }
            // Shows each result as it comes, even when the output goes to a pipe or file.
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The process started below comes in here. It must not reach the next step, since it already
    // shares its parent's network namespace.
    if (argc == 3 && std::strcmp(argv[1], "--answerers") == 0) return runAnswerers(std::atoi(argv[2]));
    // Entered before fork(), so that the pages' process inherits the namespace and both sides can
    // reach each other.
    if (!test::enterPrivateNetwork()) {
        std::printf("skipped: no private network namespace here\n");
        return 0;
    }
    int fds[2];
    // Close-on-exec keeps the engine's end out of the pages' program; a copy left open there would
    // hide the engine's closing from it.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    // The pages' process starts before this one makes any thread; it shares the namespace.
    const pid_t pages = fork();
    if (pages == 0) {
        dup2(fds[1], 3); // the copy does not close on exec
        execl("/proc/self/exe", argv[0], "--answerers", "3", static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit leaves out the exit handlers and the output buffers
        // copied from the parent.
        _exit(127);
    }
    // While this process held the pages' end too, receive() would never see the other side close,
    // and joining reader_ would wait for ever.
    close(fds[1]);
    if (pages < 0) return 1;
    Channel channel(fds[0]);
    const int status = runEngine(channel, std::set<std::string>(argv + 1, argv + argc));
    // The engine is gone by now and has sent "quit"; closing this end also ends the pages' receive
    // loop, so waitpid can collect the process.
    close(fds[0]);
    waitpid(pages, nullptr, 0);
    return status;
}
