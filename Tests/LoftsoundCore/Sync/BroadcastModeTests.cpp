// Broadcast mode's sessions through the endpoint alone: a host of the test's instead of a server,
// the test playing the sender with chunks at hand-over times of its choosing.

#include "LoftsoundCore/Server/TestConnection.h"
#include "LoftsoundCore/Server/TestEndpointHost.h"

#include "LoftsoundCore/Sync/BroadcastMode.h"
#include "LoftsoundCore/Sync/SyncStampClock.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace loftsound::test {
namespace {

class BroadcastModeAlone : public ::testing::Test {
protected:
    void SetUp() override {
        mode_ = std::make_shared<BroadcastMode>(host_);
        mode_->setEnabled(true);
    }
    void TearDown() override {
        mode_->stopping();
        host_->queue().sync([&] { mode_->stopped(); });
    }

    struct Device {
        std::shared_ptr<ServerClient> client;
        std::shared_ptr<TestConnection> socket;
    };
    Device open() {
        auto socket = std::make_shared<TestConnection>();
        auto client = std::make_shared<ServerClient>(socket, false, false);
        client->endpoint = mode_.get();
        host_->queue().sync([&] { mode_->welcome(client, "/ws-sync"); });
        return {client, socket};
    }
    bool say(const Device& device, const nlohmann::json& message) {
        bool answered = false;
        host_->queue().sync(
            [&] { answered = mode_->answer(message["type"].get<std::string>(), message, device.client); });
        return answered;
    }
    // Chunks of 256 frames handed over every 16/3 ms from `startMs`, after the half second that
    // sets the time line (not published) the first time.
    void feedChunks(int count, double startMs) {
        if (!mode_->hub().stampClock().nextStartMs()) {
            const int settling = int(std::ceil(SyncStampClock::settleMs * 3.0 / 16.0));
            for (int i = -settling; i < 0; ++i)
                mode_->broadcastSync(PCMBuffer(1024, 0xEE), startMs + (i + 1) * 16.0 / 3.0);
        }
        for (int i = 0; i < count; ++i)
            mode_->broadcastSync(PCMBuffer(1024, uint8_t(i)), startMs + (i + 1) * 16.0 / 3.0);
    }
    static std::vector<WebSocketFrame> frames(const Device& device) { return device.socket->sentFrames(); }

    const std::shared_ptr<TestEndpointHost> host_ = std::make_shared<TestEndpointHost>("broadcast.test");
    std::shared_ptr<BroadcastMode> mode_;
};

// A device is a member from its join on: its hello first, then the backlog, then the live packets;
// it leaves its group with its goodbye, and a goodbye or a message of a client that is not its own
// is none of its business. Off, the upgrade is refused with the pages' 409 and every client goes.
TEST_F(BroadcastModeAlone, JoinWelcomesInOrderGoodbyeLeavesAndOffRemovesEveryone) {
    EXPECT_EQ(mode_->refusal("/ws-sync"), std::nullopt);
    feedChunks(10, HostClock::nowMs() - 100);
    auto device = open();
    EXPECT_EQ(mode_->listenerCount(), 0) << "a member only once it has joined";
    ASSERT_TRUE(say(device, {{"type", "sync-join"}, {"codecs", {"pcm"}}}));
    EXPECT_EQ(mode_->listenerCount(), 1);
    feedChunks(5, HostClock::nowMs() - 40);

    const auto sent = frames(device);
    ASSERT_GE(sent.size(), 1u);
    ASSERT_EQ(sent[0].opcode, WebSocketOpcode::text);
    EXPECT_EQ(nlohmann::json::parse(sent[0].payload.begin(), sent[0].payload.end())["type"], "sync-hello");
    size_t binaries = 0;
    for (const auto& frame : sent)
        binaries += frame.opcode == WebSocketOpcode::binary;
    EXPECT_EQ(binaries, 15u) << "the backlog of 10, then the 5 live packets";

    // Not its own: another endpoint's client and a client it never welcomed.
    auto stranger = std::make_shared<ServerClient>(std::make_shared<TestConnection>(), false, false);
    EXPECT_FALSE(say({stranger, nullptr}, {{"type", "sync-join"}, {"codecs", {"pcm"}}}));
    host_->queue().sync([&] { mode_->goodbye(stranger); });
    EXPECT_EQ(mode_->listenerCount(), 1);
    EXPECT_FALSE(say(device, {{"type", "video-caps"}})) << "not a Broadcast message";

    auto second = open();
    ASSERT_TRUE(say(second, {{"type", "sync-join"}, {"codecs", {"pcm"}}}));
    EXPECT_EQ(mode_->listenerCount(), 2);
    host_->queue().sync([&] { mode_->goodbye(device.client); });
    EXPECT_EQ(mode_->listenerCount(), 1);
    EXPECT_EQ(mode_->hub().snapshot().size(), 1u);

    mode_->setEnabled(false);
    host_->queue().sync([] {});
    EXPECT_EQ(host_->removed(), std::vector<uint64_t>{second.client->identity});
    EXPECT_EQ(mode_->refusal("/ws-sync"), std::string(BroadcastMode::conflictAnswer));
}

} // namespace
} // namespace loftsound::test
