#include "LoftsoundCore/Server/TestConnection.h"
#include "LoftsoundCore/Server/TestEndpointHost.h"

#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundCore/Viewers/VideoViewers.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace loftsound::test {
namespace {

bool isKeyframe(const WebSocketFrame& frame) {
    return frame.opcode == WebSocketOpcode::binary && !frame.payload.empty() && frame.payload[0] == 1;
}

class Viewers : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LOFTSOUND_VIDEO_TEST_PATTERN", "1", 1);
        viewers_ = VideoViewers::make(host_);
        viewers_->perDevice = true;
        viewers_->setQuality(VideoQuality::box(640, 360, false));
    }
    void TearDown() override {
        host_->queue().sync([&] { viewers_->stopped(); });
        viewers_.reset();
        ::unsetenv("LOFTSOUND_VIDEO_TEST_PATTERN");
    }

    // A viewer that came in on "/ws-video", as the server hands it over.
    std::pair<std::shared_ptr<ServerClient>, std::shared_ptr<TestConnection>> join() {
        auto connection = std::make_shared<TestConnection>();
        auto client = std::make_shared<ServerClient>(connection, false, false);
        client->endpoint = viewers_.get();
        host_->queue().sync([&] { viewers_->welcome(client, "/ws-video"); });
        return {client, connection};
    }
    void say(const std::shared_ptr<ServerClient>& client, const nlohmann::json& message) {
        host_->queue().sync([&] { ASSERT_TRUE(viewers_->answer(message["type"].get<std::string>(), message, client)); });
    }

    const std::shared_ptr<TestEndpointHost> host_ = std::make_shared<TestEndpointHost>("viewers.test");
    std::shared_ptr<VideoViewers> viewers_;
};

// Each tier sends only to its own viewers: a device with a smaller box gets its own tier's config
// and pictures, the default tier's viewer never sees them, each starts at a keyframe, and the
// device's tier is let go when it leaves.
TEST_F(Viewers, EachTierServesOnlyItsOwnViewersFromAKeyframeOn) {
    auto [phone, phoneSocket] = join();
    auto [television, televisionSocket] = join();
    say(phone, {{"type", "video-caps"}, {"maxWidth", 320}, {"maxHeight", 180}});
    EXPECT_EQ(viewers_->extraTierCount(), 1u);
    EXPECT_EQ(viewers_->viewerCount(), 2);

    const auto keyframeAfterOwnConfig = [](int width) {
        return [width](const std::string& sent, bool) {
            bool configured = false;
            for (const auto& frame : webSocketFrames(sent)) {
                if (frame.opcode == WebSocketOpcode::text) {
                    const auto json = nlohmann::json::parse(frame.payload, nullptr, false);
                    if (json.is_object() && json.value("type", "") == "video-config")
                        configured = json.value("width", 0) == width;
                }
                if (configured && isKeyframe(frame)) return true;
            }
            return false;
        };
    };
    ASSERT_TRUE(phoneSocket->waitUntil(keyframeAfterOwnConfig(320), std::chrono::seconds(30)));
    ASSERT_TRUE(televisionSocket->waitUntil(keyframeAfterOwnConfig(640), std::chrono::seconds(30)));

    for (const auto& frame : televisionSocket->sentFrames()) {
        if (frame.opcode != WebSocketOpcode::text) continue;
        const auto json = nlohmann::json::parse(frame.payload, nullptr, false);
        if (json.value("type", "") == "video-config") {
            EXPECT_EQ(json["width"], 640) << json.dump();
        }
    }
    // The first picture each viewer gets is a keyframe (the phone's of the default tier, before its
    // caps moved it, included).
    for (const auto& socket : {phoneSocket, televisionSocket}) {
        for (const auto& frame : socket->sentFrames()) {
            if (frame.opcode != WebSocketOpcode::binary) continue;
            EXPECT_TRUE(isKeyframe(frame));
            break;
        }
    }

    host_->queue().sync([&] { viewers_->goodbye(phone); });
    EXPECT_EQ(viewers_->extraTierCount(), 0u);
    EXPECT_EQ(viewers_->viewerCount(), 1);
}

} // namespace
} // namespace loftsound::test
