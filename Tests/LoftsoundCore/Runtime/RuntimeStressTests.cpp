#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Runtime/EngineClient.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Security/TempFolder.h"
#include "Support/Threads.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

namespace loftsound {
namespace {

using namespace std::chrono_literals;
using test::EngineClient;

constexpr uint16_t port = 17788;

// Start/stop cycles of the engine while every kind of client is busy with it: TLS handshakes in
// flight, PCM and AAC listeners, a phone microphone sending. LOFTSOUND_STRESS_CYCLES sets the
// number of cycles (scripts/tsan runs 200 under ThreadSanitizer; the default keeps CI short).
class RuntimeStress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
        ::signal(SIGPIPE, SIG_IGN); // the TLS client writes to sockets the engine may have closed
        environment.standardHTTPPort.reset();
        environment.standardHTTPSPort.reset();
        environment.localAddresses = [] { return std::vector<LocalAddress>{}; };
        environment.certificateDirectory = folder.path() / "certificates";
        if (const char* value = std::getenv("LOFTSOUND_STRESS_CYCLES"))
            cycles = std::max(1, std::atoi(value));
    }

    ::TempFolder folder;
    Runtime::Environment environment;
    int cycles = 8;
};

// Handshakes with the HTTPS port, one after another, until told to stop; each may be cut off by
// the engine's stop at any point.
class HandshakeLoad {
public:
    explicit HandshakeLoad(uint16_t port) : thread_([this, port] { run(port); }) {}
    ~HandshakeLoad() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(uint16_t port) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const timeval timeout{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                SSL* ssl = SSL_new(context);
                SSL_set_fd(ssl, fd);
                SSL_connect(ssl); // certificate not checked: only the server's side matters here
                SSL_free(ssl);
            } else {
                std::this_thread::sleep_for(5ms);
            }
            ::close(fd);
        }
        SSL_CTX_free(context);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A phone microphone that keeps sending 20 ms frames until the engine goes away.
class MicLoad {
public:
    explicit MicLoad(uint16_t port) : client_(port) {
        if (!client_.upgrade("/ws-mic")) throw std::runtime_error("no microphone socket");
        thread_ = std::thread([this] {
            const std::vector<uint8_t> frame(1920, 0x10);
            try {
                while (!stop_) {
                    client_.sendBinary(frame);
                    std::this_thread::sleep_for(2ms);
                }
            } catch (const std::exception&) {
                // The engine stopped under it.
            }
        });
    }
    ~MicLoad() {
        stop_ = true;
        thread_.join();
    }

private:
    EngineClient client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(RuntimeStress, StartStopCyclesUnderLoadLeaveNothingOfARunBehind) {
    Runtime runtime(folder.path(), environment);
    Runtime::Options options;
    options.httpPort = port;
    options.httpsPort = port + 1;
    options.captureSource = CaptureSource::testTone();
    options.announcesOnNetwork = false;
    options.openAccess = true;
    options.enablePhoneMic = true;

    int threadsWhileStopped = -1;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        runtime.start(options);
        ASSERT_TRUE(runtime.hasIdentity());
        std::weak_ptr<Server> server = runtime.server();
        {
            HandshakeLoad handshakes(port + 1);
            EngineClient silent(port + 1); // a handshake that never begins
            EngineClient pcm(port), aac(port);
            MicLoad mic(port);
            ASSERT_TRUE(pcm.upgrade("/ws"));
            ASSERT_EQ(
                aac.head("GET /stream.aac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
            ASSERT_TRUE(pcm.readFrame()) << "the hello";
            // Every few cycles the audio is in full flow when the stop comes.
            if (cycle % 4 == 0) {
                ASSERT_TRUE(pcm.readFrame()) << "audio";
                ASSERT_TRUE(aac.fill(1)) << "an AAC chunk";
            }
            runtime.stop();
            EXPECT_TRUE(server.expired()) << "the run's server ends with the stop";
        }
        EXPECT_FALSE(EngineClient::canConnect(port));
        // Threads the first run leaves for the process's life (the sound layer's) are counted once.
        if (threadsWhileStopped < 0)
            threadsWhileStopped = test::threadsNamed("loftsound.");
        else
            EXPECT_EQ(test::threadsNamed("loftsound."), threadsWhileStopped)
                << "a thread of a run outlived its stop";
    }
}

} // namespace
} // namespace loftsound
