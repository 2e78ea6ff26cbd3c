/*
 * Runs a complete server on loopback ports for tests that talk to it through curl or sockets.
 * SetUp prepares folders, pairing store, certificate and ports but starts nothing; a test calls
 * startServer and then, if it wants audio, startTone. Audio goes from the tone through the pipe to
 * the sender, which hands it to the server and to the AAC worker, whose packets return to the
 * server's listeners. Log lines and microphone bytes come back through callbacks into vectors
 * guarded by one mutex.
 */
#pragma once

#include "HTTPWire.h"
#include "LoopbackClient.h"

#include "LoftsoundCore/AAC/AACEncoderWorker.h"
#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Audio/PCMPipe.h"
#include "LoftsoundCore/Capture/TestToneFeed.h"
#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Server/ServerFeatures.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Security/TLSIdentity.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace loftsound::test {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// An identity from PEM files, as the certificate store hands it over.
inline TLSIdentity identityFromFiles(const std::filesystem::path& certificate,
                                     const std::filesystem::path& key) {
    // A file that can't be opened gives a null BIO and thus a null key or certificate, which is
    // passed on as it is. The BIOs serve only the reading and are freed here, while the parsed
    // objects go to the TLSIdentity.
    BIO* certificateBIO = BIO_new_file(certificate.c_str(), "r");
    BIO* keyBIO = BIO_new_file(key.c_str(), "r");
    X509* x509 = certificateBIO ? PEM_read_bio_X509(certificateBIO, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* privateKey = keyBIO ? PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr) : nullptr;
    if (certificateBIO) BIO_free(certificateBIO);
    if (keyBIO) BIO_free(keyBIO);
    return TLSIdentity(privateKey, x509, nullptr);
}

// A real server on free loopback ports, with a throw-away TLS identity and, on request, the test
// tone flowing through the sender and the AAC worker into it.
class LiveServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes that run side by side apart. Since
        // process ids recur, whatever an earlier run left under the same name is removed first.
        folder_ = std::filesystem::temp_directory_path() /
                  ("loftsound-live-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "Web");
        std::filesystem::create_directories(folder_ / "Support");
        // Each temporary stream closes at the end of its statement, so the files are complete on
        // disk before a server can read them.
        std::ofstream(folder_ / "Web" / "index.html") << "<html>index</html>";
        std::ofstream(folder_ / "Web" / "app.js") << "console.log(1)";
        std::ofstream(folder_ / "Web" / "pair.html") << "<html>pair</html>";
        ::setenv("LOFTSOUND_WEB_DIR", (folder_ / "Web").c_str(), 1);
        pairing_ = std::make_shared<PairingStore>(folder_ / "Support");

        const std::string dir = folder_.string();
        // Writes a self-signed certificate with its key, then the same certificate in DER form as
        // the CA bytes. run returns output but no exit status, so if openssl fails, identity_ gets
        // null parts and caDER_ stays empty.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + dir +
            "/key.pem' -out '" + dir +
            "/cert.pem' -days 2 -subj /CN=localhost 2>/dev/null && openssl x509 -in '" + dir +
            "/cert.pem' -outform der -out '" + dir + "/ca.der'");
        identity_ = identityFromFiles(folder_ / "cert.pem", folder_ / "key.pem");
        const std::string der = readFile(folder_ / "ca.der");
        caDER_.assign(der.begin(), der.end());

        httpPort_ = freePort();
        // Two separate calls may return the same number, and the HTTP and HTTPS listeners can't
        // share one, so it draws again until they differ.
        do {
            httpsPort_ = freePort();
        } while (httpsPort_ == httpPort_);
    }

    void TearDown() override {
        // The audio chain goes first because the sender holds server_ as a consumer. The server is
        // stopped before the fixture's members go, since its callbacks capture this, and the
        // folder is deleted last.
        stopTone();
        if (server_) server_->stop();
        server_.reset();
        ::unsetenv("LOFTSOUND_WEB_DIR");
        std::filesystem::remove_all(folder_);
    }

    std::shared_ptr<Server> makeServer(bool tls = true) {
        auto server = Server::make(httpPort_, httpsPort_, tls ? identity_ : TLSIdentity(), caDER_, pairing_,
                                   [this](std::span<const uint8_t> bytes) {
                                       {
                                           std::lock_guard guard(lock_);
                                           mic_.emplace_back(bytes.begin(), bytes.end());
                                       }
                                       // Notifies after the inner scope has released the lock, so
                                       // a woken waiter can take it at once.
                                       changed_.notify_all();
                                   });
        // The standard ports belong to the machine: only the namespace tests open them.
        server->standardHTTPPort = std::nullopt;
        server->standardHTTPSPort = std::nullopt;
        server->logHandler = [this](const std::string& line) {
            {
                std::lock_guard guard(lock_);
                logs_.push_back(line);
            }
            changed_.notify_all();
        };
        features_ = ServerFeatures::compose(server);
        return server;
    }

    // Has to run before startTone, which passes server_ to the sender as a consumer.
    void startServer(bool tls = true) {
        server_ = makeServer(tls);
        server_->start();
    }

    void startTone() {
        pipe_ = std::make_shared<PCMPipe>(2.0);
        // The worker's callbacks hold the server weakly, so they don't keep it alive; a packet
        // that arrives after it is gone is dropped.
        std::weak_ptr<Server> weak = server_;
        worker_ = std::make_shared<AACEncoderWorker>(
            [weak](const AACEncoder::Bytes& packet) {
                if (auto server = weak.lock()) server->audioListeners().deliverAAC(packet);
            },
            [weak](const AACEncoder::Bytes& packet) {
                if (auto server = weak.lock()) server->audioListeners().deliverTalk(packet);
            });
        // No processors, so the tone reaches both consumers unprocessed: the server takes the PCM
        // directly, the worker encodes it.
        sender_ = std::make_unique<AudioSender>(pipe_, std::vector<std::shared_ptr<PCMProcessor>>{},
                                                std::vector<std::shared_ptr<PCMConsumer>>{server_, worker_});
        tone_ = std::make_unique<TestToneFeed>(pipe_);
        // Starts from the receiving end, so that the worker and sender are running when the first
        // tone samples arrive.
        worker_->start();
        sender_->start(256 / 48.0);
        tone_->start();
    }

    void stopTone() {
        // Stops from the source onwards, the reverse of startTone, so no stage is still being fed
        // when it stops. The null checks let TearDown call this when no tone was started or a test
        // has already stopped it.
        if (tone_) tone_->stop();
        if (sender_) sender_->stop();
        if (worker_) worker_->stop();
        tone_.reset();
        sender_.reset();
        worker_.reset();
    }

    std::string curl(const std::string& arguments) {
        // With -i the answer keeps its status line and headers, as statusLine, hasHeader and body
        // expect. The arguments reach the shell unquoted, and a failed connection gives an empty
        // string.
        return run("curl -s -i --max-time 10 " + arguments + " 2>/dev/null");
    }
    std::string url(const std::string& target) {
        // The single quotes keep the shell from acting on characters such as the & in /?p=1&x=2.
        return "'http://127.0.0.1:" + std::to_string(httpPort_) + target + "'";
    }

    bool waitForLog(const std::string& needle, std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        // Searches the whole log from its start, so a line logged before the call counts at once,
        // and waiting again for the same text matches the old line. The predicate runs with lock_
        // held; the wait releases it in between. Returns false at the deadline.
        return changed_.wait_for(guard, deadline, [&] {
            for (const auto& line : logs_)
                if (line.find(needle) != std::string::npos) return true;
            return false;
        });
    }

    std::filesystem::path folder_;
    std::shared_ptr<PairingStore> pairing_;
    TLSIdentity identity_;
    std::vector<uint8_t> caDER_;
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;
    std::shared_ptr<Server> server_;
    // The features of the server made last.
    ServerFeatures features_;

    std::shared_ptr<PCMPipe> pipe_;
    std::shared_ptr<AACEncoderWorker> worker_;
    std::unique_ptr<AudioSender> sender_;
    std::unique_ptr<TestToneFeed> tone_;

    // Guards logs_ and mic_, which server callbacks append to while the test reads; changed_ is
    // signalled after each append.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> logs_;
    std::vector<std::vector<uint8_t>> mic_;
};

} // namespace loftsound::test
