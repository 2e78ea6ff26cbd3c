/*
 * Drives a server without opening sockets: requests are fed into TestConnection objects and
 * answers read back from them. SetUp writes a small web folder and a pairing store, then makes the
 * server; a test uses exchange for one request and its answer, or connect when the connection
 * should stay open. The server's log lines and microphone bytes are collected under one mutex and
 * read as copies.
 */
#pragma once

#include "HTTPWire.h"
#include "TestConnection.h"

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Server/ServerFeatures.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loftsound::test {

// A server over a temporary pairing store and web folder, fed by test connections.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name separate test processes running at the same time; leftovers
        // under a reused name are deleted before the folders are made.
        folder_ = std::filesystem::temp_directory_path() /
                  ("loftsound-server-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "Web");
        std::filesystem::create_directories(folder_ / "Support");
        // writeWeb doesn't create folders, so these calls must follow create_directories.
        writeWeb("index.html", "<html>index</html>");
        writeWeb("app.js", "console.log(1)");
        writeWeb("pair.html", "<html>pair</html>");
        writeWeb("style.css", "body{}");
        ::setenv("LOFTSOUND_WEB_DIR", (folder_ / "Web").c_str(), 1);
        pairing_ = std::make_shared<PairingStore>(folder_ / "Support");
        makeServer();
    }

    void TearDown() override {
        // The server's callbacks capture this, so it is stopped and released while the fixture's
        // members still exist.
        if (server_) server_->stop();
        server_.reset();
        ::unsetenv("LOFTSOUND_WEB_DIR");
        std::filesystem::remove_all(folder_);
    }

    // A test can call this again for a server with other CA bytes; the old one is stopped first
    // and the pairing store carries over. An override is also used by SetUp, but default arguments
    // follow the static type, so SetUp still passes the three bytes given here.
    virtual void makeServer(std::optional<std::vector<uint8_t>> caDER = std::vector<uint8_t>{0x30, 0x82,
                                                                                             0x01}) {
        if (server_) server_->stop();
        // The ports are mere numbers here, since start is not called and connections are handed to
        // accept directly.
        server_ = Server::make(7788, 7789, TLSIdentity(), std::move(caDER), pairing_,
                               [this](std::span<const uint8_t> bytes) {
                                   std::lock_guard guard(lock_);
                                   mic_.emplace_back(bytes.begin(), bytes.end());
                               });
        server_->logHandler = [this](const std::string& line) {
            std::lock_guard guard(lock_);
            logs_.push_back(line);
        };
        features_ = ServerFeatures::compose(server_);
    }

    void writeWeb(const std::string& name, const std::string& bytes) {
        std::ofstream(folder_ / "Web" / name, std::ios::binary) << bytes;
    }

    std::shared_ptr<TestConnection> connect(std::string peer = "::ffff:192.168.1.20", bool tls = false,
                                            bool standardPort = false) {
        auto connection = std::make_shared<TestConnection>(std::move(peer));
        // Accepts on the server's own queue and waits for it, so the connection is known to the
        // server when connect returns.
        server_->queue().sync([&] { server_->accept(connection, tls, standardPort); });
        return connection;
    }

    // One request on a new connection; returns everything sent until the server closed it.
    std::string exchange(const std::string& request, bool tls = false, bool standardPort = false,
                         std::string peer = "::ffff:192.168.1.20") {
        auto connection = connect(std::move(peer), tls, standardPort);
        connection->feed(*server_, request);
        // Relies on the server closing the connection after its answer. A request that keeps it
        // open, such as a WebSocket upgrade, needs connect and feed instead. On a failed wait the
        // test goes on with whatever was sent so far.
        EXPECT_TRUE(connection->waitUntil([](const std::string&, bool cancelled) { return cancelled; }))
            << "no answer to " << request;
        return connection->sent();
    }

    static std::string get(const std::string& target, const std::string& headers = "") {
        // Each extra header must bring its own line break, because the final one here forms the
        // blank line that ends the head.
        return "GET " + target + " HTTP/1.1\r\nHost: mac.local:7788\r\n" + headers + "\r\n";
    }
    static std::string post(const std::string& target, const std::string& body,
                            const std::string& headers = "") {
        // Content-Length is the body's size in bytes, so a body of "abc" sends 3.
        return "POST " + target +
               " HTTP/1.1\r\nHost: mac.local:7788\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + headers + "\r\n" + body;
    }

    std::vector<std::string> logs() {
        std::lock_guard guard(lock_);
        return logs_;
    }
    bool logged(const std::string& line) {
        // Compares whole lines in a copy of the log and doesn't wait, so the line must already
        // have been logged.
        for (const auto& one : logs())
            if (one == line) return true;
        return false;
    }
    std::vector<std::vector<uint8_t>> mic() {
        std::lock_guard guard(lock_);
        return mic_;
    }

    std::filesystem::path folder_;
    std::shared_ptr<PairingStore> pairing_;
    std::shared_ptr<Server> server_;
    ServerFeatures features_;
    // Guards logs_ and mic_; tests read them through logs() and mic(), which copy under the lock.
    std::mutex lock_;
    std::vector<std::string> logs_;
    std::vector<std::vector<uint8_t>> mic_;
};

} // namespace loftsound::test
