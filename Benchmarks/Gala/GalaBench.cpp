// The event routes under load, over real loopback connections to a running server:
//
// 1. Answer submissions by 100 devices at once: submissions per second and the p99 reply time,
//    against the same number of "/health" requests (the same connection and queue costs without
//    the store's file work) measured in the same run.
// 2. Phone-microphone delivery (a WebSocket client sending 10 ms frames) while 50 devices submit
//    answers and upload 5 MB photos: the p99 and the longest hand-over delay of a frame, against
//    the same figures with no event traffic.
//
// Every figure is printed with its ratio against the baseline; nothing is asserted.

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/HTTPServer/Server.h"
#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include "LoftsoundCore/HTTPServer/LoopbackClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace loftsound;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request on its own connection; the reply's status line, or empty on failure.
std::string ask(uint16_t port, const std::string& request) {
    test::LoopbackClient client;
    if (!client.connect(port) || !client.sendRaw(request)) return "";
    const std::string reply = client.readToEnd(60s);
    return reply.substr(0, reply.find("\r\n"));
}

std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string answer(const std::string& device, int counter) {
    return R"({"form":"f1","device":")" + device + R"(","answers":{"name":"guest )" +
           std::to_string(counter) + R"(","coming":true,"stars":4}})";
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * share))];
}

struct Bench {
    fs::path folder = fs::temp_directory_path() / ("loftsound-gala-bench-" + std::to_string(::getpid()));
    std::shared_ptr<Server> server;
    uint16_t port = test::freePort();
    std::mutex micLock;
    std::vector<double> micDelays;

    Bench() {
        fs::remove_all(folder);
        fs::create_directories(folder / "Support");
        fs::create_directories(folder / "Event");
        GalaConfig
            config{
                .forms =
                    {GalaForm{.id = "f1",
                              .title = "Bench",
                              .steps = {GalaStep{.questions =
                                                     {
                                                         GalaQuestion{.id = "name",
                                                                      .type = GalaQuestionType::text,
                                                                      .text = "Name"},
                                                         GalaQuestion{.id = "coming",
                                                                      .type = GalaQuestionType::yesno,
                                                                      .text = "Coming"},
                                                         GalaQuestion{.id = "stars",
                                                                      .type = GalaQuestionType::number,
                                                                      .text = "Stars"},
                                                         GalaQuestion{.id = "pics",
                                                                      .type = GalaQuestionType::photo,
                                                                      .text = "Photos",
                                                                      .maxPhotos = 10},
                                                     }}}}},
            };
        AtomicFile::write(folder / "Event" / GalaStore::configFileName, config.encode(), 0644);
        auto pairing = std::make_shared<PairingStore>(folder / "Support");
        pairing->setOpenAccess(true);
        server = Server::make(port, uint16_t(port + 1), TLSIdentity(), std::nullopt, pairing,
                              [this](std::span<const uint8_t> frame) {
                                  if (frame.size() < 8) return;
                                  int64_t sentNs;
                                  std::memcpy(&sentNs, frame.data(), sizeof sentNs);
                                  const double delay =
                                      double(Clock::now().time_since_epoch().count() - sentNs) / 1e6;
                                  std::lock_guard guard(micLock);
                                  micDelays.push_back(delay);
                              });
        server->verbose = false;
        server->standardHTTPPort = std::nullopt;
        server->standardHTTPSPort = std::nullopt;
        server->gala = std::make_shared<GalaStore>(folder / "Event");
        server->start();
    }
    ~Bench() {
        server->stop();
        fs::remove_all(folder);
    }

    // `devices` threads each sending `perDevice` requests made by `request`; requests per second
    // and the p99 reply time.
    std::pair<double, double> storm(int devices, int perDevice,
                                    const std::function<std::string(int device, int n)>& request) {
        std::mutex lock;
        std::vector<double> replies;
        std::vector<std::thread> threads;
        const auto began = Clock::now();
        for (int d = 0; d < devices; ++d)
            threads.emplace_back([&, d] {
                std::vector<double> mine;
                for (int n = 0; n < perDevice; ++n) {
                    const auto start = Clock::now();
                    ask(port, request(d, n));
                    mine.push_back(msSince(start));
                }
                std::lock_guard guard(lock);
                replies.insert(replies.end(), mine.begin(), mine.end());
            });
        for (auto& thread : threads)
            thread.join();
        return {double(replies.size()) / (msSince(began) / 1000), percentile(replies, 0.99)};
    }

    // A microphone client sending a 10 ms frame every 10 ms for `duration`; p99 and longest delay.
    std::pair<double, double> microphone(std::chrono::milliseconds duration) {
        {
            std::lock_guard guard(micLock);
            micDelays.clear();
        }
        test::LoopbackClient client;
        client.connect(port);
        client.sendImmediately();
        client.upgrade("/ws-mic");
        std::string frame = {'\x82', char(0x80 | 126), char(960 >> 8), char(960 & 0xff), 0, 0, 0,
                             0}; // masked, key 0
        frame.resize(frame.size() + 960);
        const auto end = Clock::now() + duration;
        for (auto next = Clock::now(); next < end; next += 10ms) {
            std::this_thread::sleep_until(next);
            const int64_t now = Clock::now().time_since_epoch().count();
            std::memcpy(frame.data() + 8, &now, sizeof now);
            client.sendRaw(frame);
        }
        std::this_thread::sleep_for(200ms);
        client.close();
        std::lock_guard guard(micLock);
        return {percentile(micDelays, 0.99),
                micDelays.empty() ? 0 : *std::max_element(micDelays.begin(), micDelays.end())};
    }
};

} // namespace

int main() {
    Bench bench;
    const auto device = [](int d) { return "bench-device-" + std::to_string(d); };

    // 1. Submissions against health requests, 100 devices, 20 requests each.
    const auto health =
        bench.storm(100, 20, [](int, int) { return std::string("GET /health HTTP/1.1\r\n\r\n"); });
    const auto submissions =
        bench.storm(100, 20, [&](int d, int n) { return post("/gala/answer", answer(device(d), n)); });
    std::printf("submissions, 100 devices: %.0f per second (%.3f x health requests), p99 reply %.1f ms "
                "(%.1f x health's %.1f ms)\n",
                submissions.first, submissions.first / health.first, submissions.second,
                submissions.second / health.second, health.second);

    // 2. Phone microphone alone, then under 50 devices answering, then answering and uploading 5 MB
    // photos.
    const auto quiet = bench.microphone(3s);
    std::printf("phone microphone, quiet: p99 delivery %.2f ms, longest %.1f ms\n", quiet.first,
                quiet.second);
    for (const bool photos : {false, true}) {
        std::atomic<bool> loading{true};
        std::thread load([&] {
            std::string photo(5 * 1024 * 1024, 'p');
            photo.replace(0, 3, "\xFF\xD8\xFF");
            for (int round = 0; loading; ++round)
                bench.storm(50, 1, [&](int d, int) {
                    // Every other round uploads a photo; each device keeps within its ten.
                    if (photos && round % 2 == 1 && round < 20)
                        return post("/gala/photo?form=f1&question=pics&device=" + device(d), photo);
                    return post("/gala/answer", answer(device(d), round));
                });
        });
        std::this_thread::sleep_for(300ms);
        const auto loaded = bench.microphone(5s);
        loading = false;
        load.join();
        std::printf(
            "phone microphone, 50 devices answering%s: p99 delivery %.2f ms (%.1f x quiet), longest %.1f ms "
            "(%.1f x quiet)\n",
            photos ? " and uploading 5 MB photos" : "", loaded.first,
            loaded.first / std::max(quiet.first, 0.001), loaded.second,
            loaded.second / std::max(quiet.second, 0.001));
    }
    return 0;
}
