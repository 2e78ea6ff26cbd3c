/*
 * Runs a real server on loopback ports and drives it from outside, with curl for plain requests
 * and LoopbackClient for WebSockets and raw bytes. Tests start it through the fixture, then pair
 * or open access wherever a route sits behind the gate. An obstacle such as a busy port or a
 * mismatched key is put in place before the start, because the start is what has to meet it.
 * Server work happens on other threads, so results are awaited through log lines, polling with a
 * deadline or the fixture's condition variable rather than assumed to be there when a call
 * returns.
 */
#include "LiveServerFixture.h"
#include "Support/Threads.h"

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace loftsound::test {
namespace {

using namespace std::chrono_literals;

TEST_F(LiveServer, RouteTableOverCurl) {
    startServer();
    std::string response = curl(url("/health"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    // The body is compared as text, so key order and spacing count as well as the values.
    EXPECT_EQ(body(response), R"({"httpsPort":)" + std::to_string(httpsPort_) +
                                  R"(,"listeners":0,"ok":true,"sampleRate":48000,"tls":true})");

    // The gate, before and after pairing with the code.
    EXPECT_EQ(statusLine(curl(url("/"))), "HTTP/1.1 401 Unauthorized");
    // A code sent as a number is a malformed request and gets 400; a well-formed string that does
    // not match gets 401 further down.
    EXPECT_EQ(statusLine(curl("-X POST --data-binary '{\"code\":1}' " + url("/pair"))),
              "HTTP/1.1 400 Bad Request");
    // Used twice: here to pair, and at the end to show that the lockout refuses even this code.
    const std::string code = pairing_->currentCode().code;
    response = curl("-X POST --data-binary '{\"code\":\"" + code + "\"}' " + url("/pair"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(response), R"({"ok":true})");
    const std::string credential = cookieValue(response);
    ASSERT_FALSE(credential.empty());
    response = curl("-H 'Cookie: loftsound_auth=" + credential + "' " + url("/"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(response), "<html>index</html>");

    // The app credential as a query item, the status document, the certificate, the rest.
    response = curl(url("/info?auth=" + credential));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    const auto info = nlohmann::json::parse(body(response));
    EXPECT_EQ(info["ok"], true);
    // Only the length is checked here; the routes tests compare the value with
    // WebAssets::version().
    EXPECT_EQ(info["build"].get<std::string>().size(), 16u);
    EXPECT_FALSE(info.contains("clientIP")) << "loopback peers are not reported";
    // With -o curl writes the body alone, without the status line and headers that curl() returns,
    // so the file can be compared byte for byte with the DER certificate.
    run("curl -s --max-time 10 -o '" + (folder_ / "download.crt").string() + "' " +
        url("/loftsound-ca.crt?auth=" + credential));
    EXPECT_EQ(readFile(folder_ / "download.crt"), std::string(caDER_.begin(), caDER_.end()));
    EXPECT_EQ(body(curl(url("/missing.js?auth=" + credential))), "not found");
    response = curl(url("/gala.json?auth=" + credential));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body(response), "not found");

    // The pairing link earns the cookie with a redirect.
    response = curl(url("/?p=" + pairing_->currentLinkToken()));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 303 See Other");
    // Matching the line ends on both sides pins the target to exactly "/", so the token is not
    // carried into the redirected address.
    EXPECT_NE(response.find("\r\nLocation: /\r\n"), std::string::npos);
    // hasValidCredential takes text in the form of a Cookie header, hence the name in front of the
    // bare value.
    EXPECT_TRUE(pairing_->hasValidCredential("loftsound_auth=" + cookieValue(response)));

    // Wrong codes, then a lockout that refuses even the right code.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // All five wrong tries are still answered with 401; the 429 begins with the request after
    // them.
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_EQ(statusLine(curl("-X POST --data-binary '{\"code\":\"" + wrong + "\"}' " + url("/pair"))),
                  "HTTP/1.1 401 Unauthorized");
    response = curl("-X POST --data-binary '{\"code\":\"" + code + "\"}' " + url("/pair"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 429 Too Many Requests");
}

TEST_F(LiveServer, HTTPSServesTheSameRoutesWithTheTLSMarker) {
    startServer();
    pairing_->setOpenAccess(true);
    // -k skips certificate verification, so this checks the routes over TLS and not the chain of
    // trust.
    const std::string response = curl("-k 'https://127.0.0.1:" + std::to_string(httpsPort_) + "/'");
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    // 34560000 seconds are 400 days (400 * 86400). The routes tests check that plain HTTP does not
    // send this marker.
    EXPECT_NE(response.find("Set-Cookie: loftsound_tls=1; Max-Age=34560000; Path=/; SameSite=Lax"),
              std::string::npos);
    EXPECT_EQ(server_->linkHTTPSPort(), httpsPort_);
    EXPECT_FALSE(server_->standardHTTPSUp());
}

TEST_F(LiveServer, WithoutIdentityThereIsNoHTTPS) {
    startServer(false);
    EXPECT_NE(body(curl(url("/health"))).find("\"tls\":false"), std::string::npos);
    // The health document only reports that TLS is off; a refused connection proves it.
    LoopbackClient client;
    EXPECT_FALSE(client.connect(httpsPort_)) << "nothing listens on the HTTPS port";
}

TEST_F(LiveServer, AnIdentityTheListenerCannotLoadLeavesNoHTTPSPort) {
    // A key that does not belong to the certificate.
    const std::string dir = folder_.string();
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out '" + dir +
        "/other.pem' 2>/dev/null");
    // The key is valid in itself, so building the identity succeeds. The mismatch surfaces only
    // when the listener loads the pair, which is the failure this test needs.
    identity_ = identityFromFiles(folder_ / "cert.pem", folder_ / "other.pem");
    ASSERT_TRUE(identity_);
    startServer();
    EXPECT_TRUE(waitForLog("HTTPS listener failed: could not listen on port " + std::to_string(httpsPort_) +
                           ": the HTTPS identity could not be loaded"));
    EXPECT_TRUE(waitForLog("— HTTPS is off"));
    LoopbackClient client;
    EXPECT_FALSE(client.connect(httpsPort_)) << "no plain listener in place of the TLS one";
    const std::string health = curl(url("/health"));
    EXPECT_EQ(statusLine(health), "HTTP/1.1 200 OK");
    EXPECT_NE(body(health).find("\"tls\":false"), std::string::npos) << "no page is sent to HTTPS";
    EXPECT_FALSE(server_->servesTLS());
    // Proving that a line does not appear costs the full two seconds, so the wait is kept short.
    EXPECT_FALSE(waitForLog("after retrying", 2s)) << "an identity that cannot load is not retried";
}

// Unpaired clients that announce a photo and send part of it are answered from the head at once;
// what they send after that is drained and dropped, never buffered.
TEST_F(LiveServer, SlowBodiesOfUnpairedClientsAreAnsweredAtOnceAndNotBuffered) {
    startServer(false);
    // The second field of statm is the resident size in pages, so it is multiplied by the page
    // size; the first field is read only to get past it.
    const auto residentBytes = [] {
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        return int64_t(resident) * ::sysconf(_SC_PAGESIZE);
    };
    const int64_t before = residentBytes();
    constexpr int clients = 60;
    // Each client sends 1 MiB of an announced 6291455 bytes, which is 6 MiB less one. The body
    // therefore never completes, and an answer can only come from a server that did not wait for
    // it.
    const std::string piece(1 << 20, 'p');
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing reallocates. The elements are read only after the joins.
    std::vector<std::string> answers(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            LoopbackClient client;
            // A client that cannot connect leaves its answer empty, which fails the status check
            // below.
            if (!client.connect(httpPort_)) return;
            client.sendRaw("POST /gala/photo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6291455\r\n\r\n");
            client.sendRaw(piece);
            answers[size_t(i)] = client.readToEnd();
        });
    }
    for (auto& thread : threads)
        thread.join();
    const int64_t grown = residentBytes() - before;
    for (const auto& answer : answers)
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 401 Unauthorized");
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int64_t shadow = 4; // a sanitizer's shadow memory counts against the resident size
#else
    constexpr int64_t shadow = 1;
#endif
    // 24 << 20 is 24 MiB, less than half of what was sent. The clients run in this same process,
    // so the room also has to cover their thread stacks and buffers.
    EXPECT_LT(grown, (int64_t(24) << 20) * shadow)
        << "60 MiB of bodies were sent; none of it may stay buffered";
}

TEST_F(LiveServer, ListenersGetTheToneTalkGetsAACAndSyncIsRefused) {
    startServer();
    pairing_->setOpenAccess(true);
    startTone();

    LoopbackClient pcm;
    ASSERT_TRUE(pcm.connect(httpPort_));
    // upgrade returns the head without its final line end, as the comparison with the 409 below
    // shows, so one is added for statusLine.
    EXPECT_EQ(statusLine(pcm.upgrade("/") + "\r\n"), "HTTP/1.1 101 Switching Protocols");
    auto hello = pcm.nextFrame();
    ASSERT_TRUE(hello);
    // WebSocket opcode 1 is a text frame and 2 a binary one: the hello is JSON text, the audio
    // after it binary.
    EXPECT_EQ(hello->opcode, 1);
    EXPECT_EQ(hello->payload, R"({"channels":2,"format":"s16le","sampleRate":48000,"type":"hello"})");
    size_t bytes = 0;
    int peak = 0;
    while (bytes < 48000 * 4) { // a quarter second of the tone
        auto frame = pcm.nextFrame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->opcode, 2);
        ASSERT_GT(frame->payload.size(), 8u);
        // Eight bytes stand in front of the samples in every audio frame, all zero in this stream.
        // Code that reads samples has to skip them, as the eviction test does too.
        EXPECT_EQ(frame->payload.substr(0, 8), std::string(8, '\0'));
        const std::string samples = frame->payload.substr(8);
        // A stereo frame is two 16-bit samples, 4 bytes, and must not be split across messages.
        EXPECT_EQ(samples.size() % 4, 0u);
        for (size_t i = 0; i + 3 < samples.size(); i += 4) {
            int16_t left, right;
            // Copied with memcpy because the payload has no guaranteed alignment for int16_t. The
            // samples are little-endian, so this reads them correctly on a little-endian host.
            std::memcpy(&left, samples.data() + i, 2);
            std::memcpy(&right, samples.data() + i + 2, 2);
            EXPECT_EQ(left, right);
            peak = std::max(peak, std::abs(int(left)));
        }
        bytes += samples.size();
    }
    EXPECT_GT(peak, 2800) << "the sweep peaks at 3000";
    EXPECT_LE(peak, 3001);

    LoopbackClient talk;
    ASSERT_TRUE(talk.connect(httpPort_));
    talk.upgrade("/ws-talk");
    auto talkHello = talk.nextFrame();
    ASSERT_TRUE(talkHello);
    EXPECT_NE(talkHello->payload.find("\"codec\":\"mp4a.40.2\""), std::string::npos);
    for (int i = 0; i < 20; ++i) {
        auto packet = talk.nextFrame();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->opcode, 2);
        // The two bytes read next must exist, so a shorter packet ends the test here.
        ASSERT_GE(packet->payload.size(), 2u);
        // An ADTS header starts with twelve set bits: a first byte of 0xFF and a second whose
        // upper half is 0xF. For example, FF F1 would match and 21 10 would not.
        const bool adts = uint8_t(packet->payload[0]) == 0xFF && (uint8_t(packet->payload[1]) & 0xF0) == 0xF0;
        EXPECT_FALSE(adts) << "talk packets are raw AAC";
    }

    LoopbackClient sync;
    ASSERT_TRUE(sync.connect(httpPort_));
    // The refusal is an ordinary HTTP answer in place of the 101. Content-Length 8 is the length
    // of "sync off", and the server closes after sending it.
    EXPECT_EQ(sync.upgrade("/ws-sync"), "HTTP/1.1 409 Conflict\r\nContent-Length: 8\r\nConnection: close");
    EXPECT_EQ(sync.readToEnd(), "sync off");
    EXPECT_TRUE(sync.closedByPeer());

    // Microphone audio from any socket.
    const std::string stereo(1920, '\x07');
    pcm.sendFrame(2, stereo);
    std::unique_lock guard(lock_);
    // The microphone data arrives on another thread, so mic_ is read only under lock_. The
    // predicate is checked before waiting, so data that came in earlier is not missed.
    ASSERT_TRUE(changed_.wait_for(guard, 10s, [&] { return !mic_.empty(); }));
    EXPECT_EQ(mic_[0], std::vector<uint8_t>(stereo.begin(), stereo.end()));
}

// Packets are gathered before they are written: readers that join at different points of one
// gathering each get whole chunks of ADTS that decode.
TEST_F(LiveServer, HTTPAACStreamIsChunkedADTS) {
    startServer();
    pairing_->setOpenAccess(true);
    startTone();
    constexpr int readers = 3;
    std::string command;
    for (int i = 0; i < readers; ++i) {
        const std::string name = (folder_ / ("stream" + std::to_string(i))).string();
        // The readers start after 0.00, 0.04 and 0.08 seconds. The delay is glued together as
        // text, so the spacing holds only while i * 4 is a single digit. Since the stream has no
        // end of its own, --max-time stops each curl after two seconds.
        command += "(sleep 0.0" + std::to_string(i * 4) + "; curl -s -N -D '" + name + ".head' -o '" + name +
                   ".aac' --max-time 2 " + url("/stream.aac") + " >/dev/null 2>&1) & ";
    }
    // The readers run in the background of one shell; "wait" holds it until all have finished, so
    // their files are complete when they are read below.
    run(command + "wait");
    for (int i = 0; i < readers; ++i) {
        const std::string name = (folder_ / ("stream" + std::to_string(i))).string();
        const std::string head = readFile(name + ".head");
        EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << i;
        EXPECT_NE(head.find("Content-Type: audio/aac"), std::string::npos) << i;
        const std::string audio = readFile(name + ".aac");
        // Asserted before the first byte is read, since an empty file would have none.
        ASSERT_GT(audio.size(), 1000u) << i;
        // A leading 0xFF means that the reader's stream begins at the start of an ADTS frame and
        // not in the middle of one, whenever it joined.
        EXPECT_EQ(uint8_t(audio[0]), 0xFF) << i;
        const std::string probe =
            run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                "default=noprint_wrappers=1 '" +
                name + ".aac'");
        EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << i << probe;
        EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << i << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << i << probe;
    }
}

// Numbered chunks at the real rate: every healthy listener must see every number in order, while
// one that never reads is throttled and then evicted.
TEST_F(LiveServer, StalledListenerIsEvictedWhileHealthyOnesKeepEveryFrame) {
    startServer();
    pairing_->setOpenAccess(true);
    LoopbackClient stalled;
    ASSERT_TRUE(stalled.connect(httpPort_, 4096));
    stalled.upgrade("/");
    std::vector<std::unique_ptr<LoopbackClient>> healthy;
    for (int i = 0; i < 10; ++i) {
        healthy.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(healthy.back()->connect(httpPort_));
        healthy.back()->upgrade("/");
        // Taking the hello here leaves the audio frames to be checked in the main loop.
        ASSERT_TRUE(healthy.back()->nextFrame()); // hello
    }
    // Production may begin only once all eleven are counted: every healthy client is expected to
    // start at number 0, and one that joined later would seem to have lost frames.
    const auto joined = std::chrono::steady_clock::now() + 10s;
    while (server_->listenerCount() < 11 && std::chrono::steady_clock::now() < joined)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->listenerCount(), 11);

    std::atomic<bool> running{true};
    std::atomic<uint32_t> produced{0};
    // From here to the join there must be no ASSERT: its early return would destroy a running
    // std::thread, which terminates the process. Findings are therefore kept in flags and checked
    // after the join.
    std::thread producer([&] {
        PCMBuffer chunk(1024);
        auto next = std::chrono::steady_clock::now();
        for (uint32_t n = 0; running; ++n) {
            // The number takes the place of the first stereo frame, so the receiver finds it at
            // offset 8, right after the leading bytes.
            std::memcpy(chunk.data(), &n, 4);
            server_->consume(chunk, 0);
            produced = n + 1;
            // 5333 microseconds is the length of 256 frames at 48 kHz, which at 4 bytes each make
            // up the 1024 of the chunk. The deadline advances from the previous one and not from
            // now, so late wake-ups do not add up.
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<uint32_t> expected(healthy.size(), 0);
    bool gap = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool evicted = false;
    while (std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < healthy.size(); ++i) {
            // A zero timeout takes only what has already arrived, so one client with nothing to
            // read does not hold up the others.
            while (auto frame = healthy[i]->nextFrame(0ms)) {
                if (frame->opcode != 2) continue;
                uint32_t n;
                std::memcpy(&n, frame->payload.data() + 8, 4);
                if (n != expected[i]) gap = true;
                // Following the received number after a gap lets the loop still catch up and end;
                // the flag keeps the failure.
                expected[i] = n + 1;
            }
        }
        if (!evicted && server_->listenerCount() == 10) evicted = true;
        // Ends only after the eviction and once the slowest client is within 200 chunks, about a
        // second, of the producer. The subtraction is unsigned: with 150 produced it wraps to
        // 4294967246, the comparison is false and the loop goes on.
        if (evicted && *std::min_element(expected.begin(), expected.end()) > produced.load() - 200) break;
        std::this_thread::sleep_for(2ms);
    }
    running = false;
    producer.join();
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(waitForLog("evicted: not draining its socket"));
    EXPECT_FALSE(gap) << "a healthy listener lost frames";
}

TEST_F(LiveServer, BusyHTTPPortFailsAfterTheRetriesAndBusyHTTPSRetriesInTheBackground) {
    const int holder = test::listenLoopback(httpPort_, 64);
    ASSERT_GE(holder, 0);

    // Built without startServer because the start is expected to throw and the test has to catch
    // it.
    auto server = makeServer();
    const auto began = std::chrono::steady_clock::now();
    try {
        server->start();
        FAIL() << "start succeeded on a busy port";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.kind(), ServerError::Kind::portBusy);
        EXPECT_EQ(std::string(error.what()),
                  "port " + std::to_string(httpPort_) +
                      " is already in use.\nFind it with:  ss -ltnp 'sport = :" + std::to_string(httpPort_) +
                      "'\nQuit that program, then start again.");
    }
    // Thirty attempts have 29 pauses between them, 5.8 s, so the bound of 5 s leaves some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s) << "30 attempts 0.2 s apart";
    // stop must also work on a server whose start failed.
    server->stop();
    ::close(holder);

    // The HTTPS port busy: start succeeds, then the listener comes up once the port frees.
    const int httpsHolder = test::listenLoopback(httpsPort_, 64);
    ASSERT_GE(httpsHolder, 0);
    startServer();
    EXPECT_TRUE(waitForLog("HTTPS listener failed: port " + std::to_string(httpsPort_) +
                           " is already in use.\nFind it with:  ss -ltnp 'sport = :" +
                           std::to_string(httpsPort_) + "' — retrying in the background"))
        << "the engine keeps running: no advice to quit and start again";
    EXPECT_EQ(statusLine(curl(url("/health"))), "HTTP/1.1 200 OK");
    ::close(httpsHolder);
    EXPECT_TRUE(waitForLog("HTTPS listener up on port " + std::to_string(httpsPort_) + " after retrying"));
    EXPECT_EQ(statusLine(curl("-k 'https://127.0.0.1:" + std::to_string(httpsPort_) + "/health'")),
              "HTTP/1.1 200 OK");
}

TEST_F(LiveServer, AHolderThatNeverAcceptsCannotHangTheStart) {
    // Listening with a full backlog and never accepting: connects to it stay pending.
    const int holder = test::listenLoopback(httpPort_, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(httpPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fillers;
    // On Linux even a backlog of 0 admits a connection, so several are opened to fill the queue.
    // They are non-blocking, since a blocking connect to the full queue would hang the test
    // itself.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }

    auto server = makeServer();
    // The start must end in an error, although a connection to this port is neither accepted nor
    // refused.
    EXPECT_THROW(server->start(), ServerError);
    server->stop();
    for (int fd : fillers)
        ::close(fd);
    ::close(holder);
}

TEST_F(LiveServer, ViewersGetAliveEverySecondAndPingsGiveRoundTripTimes) {
    startServer();
    pairing_->setOpenAccess(true);
    LoopbackClient viewer;
    ASSERT_TRUE(viewer.connect(httpPort_));
    viewer.upgrade("/ws-video");
    LoopbackClient listener;
    ASSERT_TRUE(listener.connect(httpPort_));
    listener.upgrade("/");
    ASSERT_TRUE(listener.nextFrame()); // hello

    // A viewer hears about the picture too (here: that there is no display); "alive" comes besides.
    std::optional<LoopbackClient::Frame> alive;
    // Other messages are skipped. The three seconds apply to each frame, and a timeout yields an
    // empty value that ends the loop and fails the assertion.
    while ((alive = viewer.nextFrame(3s)) && alive->payload != R"({"type":"alive"})") {
    }
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->opcode, 1);

    std::optional<LoopbackClient::Frame> ping;
    while ((ping = listener.nextFrame(8s)) && ping->opcode != 9) {
    }
    ASSERT_TRUE(ping) << "a ping within five seconds";
    EXPECT_EQ(ping->payload, "");
    // Opcode 9 is a ping and 10 the pong. A pong repeats the payload of its ping, here an empty
    // one.
    listener.sendFrame(10, "");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<Server::ClientPing> pings;
    while (std::chrono::steady_clock::now() < deadline) {
        pings = server_->currentPings();
        // The time is unset until the server has handled the pong, so the row is polled instead of
        // read once.
        if (pings.size() == 1 && pings[0].rttMs) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(pings.size(), 1u) << "two sockets of one peer make one row";
    EXPECT_EQ(pings[0].label, "::ffff:127.0.0.1");
    ASSERT_TRUE(pings[0].rttMs);
    // Zero is allowed, as a round trip over loopback can take less than a millisecond.
    EXPECT_GE(*pings[0].rttMs, 0);
}

// Counts "." and ".." too and, for /proc/self/fd, the descriptor that opendir itself holds. The
// excess is the same on every call, so the result is only good for comparing with another count. A
// folder that cannot be opened gives 0.
int countEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

TEST_F(LiveServer, StopLeavesNoThreadOrSocketBehind) {
    // Taken before the start, as the baseline for the count at the end. The clients live in inner
    // scopes so that their own sockets are closed by then.
    const int files = countEntries("/proc/self/fd");
    startServer();
    pairing_->setOpenAccess(true);
    {
        LoopbackClient listener;
        ASSERT_TRUE(listener.connect(httpPort_));
        listener.upgrade("/");
        ASSERT_TRUE(listener.nextFrame());
        EXPECT_EQ(statusLine(curl(url("/health"))), "HTTP/1.1 200 OK");
        // TLS handshakes that never finish, and an answered connection in its closing drain.
        std::vector<std::unique_ptr<LoopbackClient>> pending;
        for (int i = 0; i < 5; ++i) {
            pending.push_back(std::make_unique<LoopbackClient>());
            ASSERT_TRUE(pending.back()->connect(httpsPort_));
        }
        // The length is given because the bytes contain a zero; without it the string would end
        // after four bytes instead of six.
        pending[0]->sendRaw(std::string("\x16\x03\x01\x02\x00\x01", 6)); // the start of a ClientHello
        auto draining = std::make_unique<LoopbackClient>();
        ASSERT_TRUE(draining->connect(httpPort_));
        draining->sendRaw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::this_thread::sleep_for(100ms); // let them be accepted
        server_->stop();
        server_->stop(); // twice is fine
        // Whatever was queued before the stop is read first, so that the end of the connection can
        // be seen.
        listener.readToEnd(5s);
        EXPECT_TRUE(listener.closedByPeer());
    }
    {
        LoopbackClient late;
        EXPECT_FALSE(late.connect(httpPort_)) << "the listener is closed";
    }
    // Nothing of the server outlives its stop: no handshake timer or drain keeps a thread or a
    // socket, so the counts are back at once, without waiting.
    server_.reset();
    EXPECT_EQ(threadsNamed("loftsound."), 0);
    // The listing names this process by its id, because in the command that run starts /proc/self
    // would mean that command.
    EXPECT_EQ(countEntries("/proc/self/fd"), files)
        << run("ls -l /proc/" + std::to_string(::getpid()) + "/fd");
}

} // namespace
} // namespace loftsound::test
