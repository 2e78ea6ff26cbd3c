// The event routes under load, over real loopback connections to a running server:
//
// 1. Answer submissions by 100 devices at once: submissions per second and the p99 reply time,
//    against the same number of "/health" requests (the same connection and queue costs without
//    the store's file work) measured in the same run.
// 2. Phone-microphone delivery (a WebSocket client sending 10 ms frames) while 50 devices submit
//    answers and upload 5 MB photos: the p99 and the longest hand-over delay of a frame, against
//    the same figures with no event traffic.
//
// 3. A crowd's event: 1000 devices with 10 photos each, named in their answers. A burst of
//    submissions from 100 devices naming their photos, with a page fetching "/gala.json" all the
//    while: the p99 of both, against the same burst with answers that name no photos and against
//    "/gala.json" with nothing else going on.
//
// Every figure is printed with its ratio against the baseline; nothing is asserted. With the
// argument "crowd" only the third part runs (then: the submissions per device, and the devices
// submitting, 100 unless given).

#include "LoftsoundCore/Gala/GalaRoutes.h"
#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/Gala/GalaText.h"
#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include "LoftsoundCore/Server/LoopbackClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string_view>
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
    inline static int made = 0;
    fs::path folder = fs::temp_directory_path() /
                      ("loftsound-gala-bench-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::shared_ptr<Server> server;
    std::shared_ptr<GalaStore> store;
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
        store = std::make_shared<GalaStore>(folder / "Event");
        server->addEventRoutes(std::make_shared<GalaRoutes>(server, store));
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

constexpr int crowdDevices = 1000;
constexpr int photosPerDevice = 10;

std::string crowdDevice(int d) {
    char name[32];
    std::snprintf(name, sizeof name, "crowd-device-%04d", d);
    return name;
}

std::string photoName(int d, int n) {
    return crowdDevice(d) + "-pics-" + std::to_string(n + 1);
}

std::string photoList(int d) {
    std::string list = "[";
    for (int n = 0; n < photosPerDevice; ++n)
        list += (n == 0 ? "\"" : ",\"") + photoName(d, n) + "\"";
    return list + "]";
}

std::string crowdAnswer(int d, int counter, bool namingPhotos) {
    return R"({"form":"f1","device":")" + crowdDevice(d) + R"(","answers":{"name":"guest )" +
           std::to_string(counter) + R"(","coming":true,"stars":4)" +
           (namingPhotos ? R"(,"pics":)" + photoList(d) : std::string()) + "}}";
}

// What an event holds after its crowd has come: every device's answers, with its photos stored,
// published (as each upload does) and named in the answers (or no photos at all). Written straight
// into the event folder, before the store first reads the form.
void storeCrowd(const fs::path& event, bool withPhotos) {
    fs::create_directories(event / "photos" / "f1");
    fs::create_directories(event / "Answers" / "Bench" / "photos");
    fs::create_directories(event / "answers");
    std::string answers = R"({"devices":{)";
    for (int d = 0; d < crowdDevices; ++d) {
        for (int n = 0; withPhotos && n < photosPerDevice; ++n) {
            const std::string file = GalaText::photoFileBase(photoName(d, n)) + ".jpg";
            std::ofstream(event / "photos" / "f1" / file) << "\xFF\xD8\xFF photo";
            std::ofstream(event / "Answers" / "Bench" / "photos" / file) << "\xFF\xD8\xFF photo";
        }
        const std::string photos = withPhotos ? photoList(d) : "[]";
        answers += (d == 0 ? "\"" : ",\"") + crowdDevice(d) + R"(":{"answers":{"name":"guest")" +
                   (withPhotos ? R"(,"pics":)" + photos : std::string()) + R"(},"photos":{"pics":)" + photos +
                   R"(},"at":)" + std::to_string(1767225600 + d) + "}";
    }
    std::ofstream(event / "answers" / "f1.json") << answers + "}}";
}

// p99 of 100 devices submitting `perDevice` times each, and of "/gala.json" fetched meanwhile and
// before (idle).
struct CrowdFigures {
    double submissions = 0, during = 0, idle = 0;
};

CrowdFigures crowdBurst(int devices, int perDevice, bool withPhotos) {
    Bench bench;
    storeCrowd(bench.folder / "Event", withPhotos);
    // As at launch, where the event model (or the shell without a display) publishes everything.
    bench.store->publishAll();
    const auto fetchDocument = [&] {
        const auto start = Clock::now();
        ask(bench.port, "GET /gala.json HTTP/1.1\r\nHost: bench\r\n\r\n");
        return msSince(start);
    };
    std::vector<double> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(fetchDocument());
    std::atomic<bool> bursting{true};
    std::vector<double> fetches;
    std::thread page([&] {
        while (bursting)
            fetches.push_back(fetchDocument());
    });
    const auto submissions = bench.storm(devices, perDevice, [&](int d, int n) {
        return post("/gala/answer", crowdAnswer(d * (crowdDevices / devices), n, withPhotos));
    });
    bursting = false;
    page.join();
    return {submissions.second, percentile(fetches, 0.99), percentile(idle, 0.99)};
}

void crowd(int devices, int perDevice) {
    const auto plain = crowdBurst(devices, perDevice, false);
    const auto named = crowdBurst(devices, perDevice, true);
    std::printf("answers naming photos, %d devices x %d photos, %d submitting %d times: submission p99 %.1f ms "
                "(%.2f x the same crowd without photos: %.1f ms)\n",
                crowdDevices, photosPerDevice, devices, perDevice, named.submissions,
                named.submissions / std::max(plain.submissions, 0.001), plain.submissions);
    std::printf("/gala.json during that burst: p99 %.1f ms (%.2f x idle: %.1f ms; without photos %.1f ms)\n",
                named.during, named.during / std::max(named.idle, 0.001), named.idle, plain.during);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "crowd") {
        crowd(argc > 3 ? std::clamp(std::atoi(argv[3]), 1, crowdDevices) : 100,
              argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
        return 0;
    }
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
    crowd(100, 3);
    return 0;
}
