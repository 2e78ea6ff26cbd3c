/*
 * Checks how outgoing frames are accounted for and shared among clients, using fake connections
 * that hold sends until a test takes them. `SendState` decides from the pending bytes and the time
 * whether a frame is sent, dropped or leads to eviction, and a send's completion lowers the
 * pending count again. `BroadcastGroup` applies those decisions to its members, reports evictions
 * through a callback and can join several frames into one buffer. Since a fake completes nothing
 * by itself, a test creates a slow client simply by not running the completions.
 */
#include "FakeConnection.h"

#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace loftsound;
using loftsound::test::FakeConnection;
using Decision = SendState::Decision;

namespace {
// High-water mark 4000 bytes, low-water mark 1600 bytes, eviction after 10 seconds of throttling.
// The tests' 1000-byte frames are chosen to cross these marks.
const Backpressure talk{4000, 1600, 10};
// Times passed to `begin` and `gather` are in nanoseconds.
constexpr uint64_t second = 1000000000ull;

std::shared_ptr<ServerClient> makeClient() {
    return std::make_shared<ServerClient>(std::make_shared<FakeConnection>(), false, false);
}
// The unchecked cast is valid only for clients from `makeClient`, whose connection is a
// `FakeConnection`.
FakeConnection& fake(const std::shared_ptr<ServerClient>& client) {
    return static_cast<FakeConnection&>(*client->connection);
}
SharedBytes frameOf(size_t size) {
    return std::make_shared<const std::vector<uint8_t>>(size, uint8_t(1));
}
} // namespace

TEST(SendState, ThrottlesAtTheHighWaterMarkAndServesAgainAtTheLowOne) {
    SendState state;
    uint64_t now = 100 * second;
    // The mark is compared with what is pending before the frame is added. The fifth frame finds
    // 4000, which is not above 4000, and goes out, leaving 5000; the sixth finds 5000 and is
    // dropped.
    for (int frame = 1; frame <= 5; ++frame)
        EXPECT_EQ(state.begin(1000, talk, now), Decision::send)
            << "frame " << frame << " at pending " << state.pending();
    EXPECT_EQ(state.pending(), 5000);
    EXPECT_EQ(state.begin(1000, talk, now), Decision::drop) << "5000 > 4000 starts throttling";
    EXPECT_EQ(state.throttledSince(), now);
    EXPECT_EQ(state.begin(1000, talk, now + 1), Decision::drop);
    state.complete(3000); // pending 2000: still above the low-water mark
    EXPECT_EQ(state.begin(1000, talk, now + 2), Decision::drop);
    // 2000 - 400 = 1600 ends the throttling, since reaching the low-water mark is enough. The next
    // frame is sent and brings the pending count to 2600.
    state.complete(400); // exactly at the low-water mark
    EXPECT_EQ(state.begin(1000, talk, now + 3), Decision::send);
    EXPECT_FALSE(state.throttledSince());
    EXPECT_EQ(state.pending(), 2600);
    EXPECT_EQ(state.dropped(), 3);
    EXPECT_EQ(state.peakPending(), 5000);

    // Taking the health figures resets them: the drop count returns to 0 and the peak to the
    // present backlog of 2600, not to 0.
    const auto health = state.takeHealth();
    EXPECT_EQ(health.peakPending, 5000);
    EXPECT_EQ(health.dropped, 3);
    const auto again = state.takeHealth();
    EXPECT_EQ(again.peakPending, 2600) << "the second reading reports the current backlog";
    EXPECT_EQ(again.dropped, 0);
}

// Throttling must last longer than the limit: 10 s exactly still drops, one nanosecond more
// evicts. Times are unsigned, so the last check matters: subtracting the start from a reading 1 ns
// earlier would wrap round to a huge duration if the order were not checked.
TEST(SendState, EvictsOnlyAfterTheEvictionTimeAndDoesNotCountIt) {
    SendState state;
    const uint64_t start = 50 * second;
    for (int i = 0; i < 5; ++i)
        state.begin(1000, talk, start);
    ASSERT_EQ(state.begin(1000, talk, start), Decision::drop);
    EXPECT_EQ(state.begin(1000, talk, start + 10 * second), Decision::drop) << "exactly the eviction time";
    const auto dropped = state.dropped();
    EXPECT_EQ(state.begin(1000, talk, start + 10 * second + 1), Decision::evict);
    EXPECT_EQ(state.begin(1000, talk, start + 11 * second), Decision::evict);
    EXPECT_EQ(state.dropped(), dropped);
    EXPECT_EQ(state.throttledSince(), start);
    // A clock reading taken before another thread started the throttling is not an eviction.
    EXPECT_EQ(state.begin(1000, talk, start - 1), Decision::drop);
}

TEST(BroadcastGroup, DeliversCountsAndEvicts) {
    BroadcastGroup group(talk);
    std::vector<std::shared_ptr<ServerClient>> evicted;
    group.onEvict = [&](const std::shared_ptr<ServerClient>& client) { evicted.push_back(client); };
    const auto client = makeClient();
    group.add(client);
    group.add(client);
    EXPECT_EQ(group.count(), 1u) << "adding a member twice leaves the list unchanged";

    const auto frame = frameOf(1000);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(group.deliver(frame, client), Decision::send);
    EXPECT_EQ(group.deliver(frame, client), Decision::drop);
    auto sent = fake(client).takeSent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].bytes, frame) << "members share the frame's bytes";
    EXPECT_EQ(client->sendState.pending(), 5000);
    // Pending bytes fall when the completion runs, not when the frame is handed to the connection,
    // so taking the sends out of the fake above left the count at 5000.
    for (auto& s : sent)
        s.completion(std::error_code());
    EXPECT_EQ(client->sendState.pending(), 0) << "every completion subtracts its frame once";

    // Due for eviction: every delivery calls onEvict again until the server removes the client.
    BroadcastGroup quick({0, 0, 0});
    // Shares the callback, so evictions from both groups land in `evicted`. With all limits at
    // zero the first frame finds 0 pending and is sent, the second finds 1000 and is dropped, and
    // a delivery at a later clock reading evicts.
    quick.onEvict = group.onEvict;
    const auto slow = makeClient();
    quick.add(slow);
    EXPECT_EQ(quick.deliver(frame, slow), Decision::send);
    EXPECT_EQ(quick.deliver(frame, slow), Decision::drop);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // `deliver` takes no time argument here, so the loop repeats until the clock has moved on from
    // the reading that started the throttling. The eviction that ends it and the one checked after
    // it make the two entries in `evicted`.
    while (quick.deliver(frame, slow) != Decision::evict && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(quick.deliver(frame, slow), Decision::evict);
    EXPECT_EQ(evicted.size(), 2u);
    EXPECT_EQ(evicted.front(), slow);
    auto stuck = fake(slow).takeSent();
    ASSERT_EQ(stuck.size(), 1u);
    // A completion with an error subtracts its bytes just as a successful one does; otherwise a
    // broken connection would leave them pending.
    stuck[0].completion(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(slow->sendState.pending(), 0);
}

TEST(BroadcastGroup, TextToAllBypassesTheAccounting) {
    BroadcastGroup group(talk);
    const auto a = makeClient();
    const auto b = makeClient();
    group.add(a);
    group.add(b);
    // Throttle both members.
    for (const auto& client : {a, b}) {
        // Five frames are sent and the sixth is dropped, which starts the throttling.
        for (int i = 0; i < 6; ++i)
            group.deliver(frameOf(1000), client);
        // Discards the five frames without running their completions: the queue is empty for the
        // text check, yet 5000 bytes stay pending.
        fake(client).takeSent();
        ASSERT_TRUE(client->sendState.throttledSince());
    }
    const std::string message = R"({"type":"alive"})";
    group.sendTextToAll(std::vector<uint8_t>(message.begin(), message.end()));
    for (const auto& client : {a, b}) {
        const auto sent = fake(client).takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(*sent[0].bytes, WSCodec::encode(WebSocketOpcode::text, std::string_view(message)));
        // Nothing was added to the pending count for the text, so there is no completion to
        // subtract it; the count stays at 5000.
        EXPECT_FALSE(sent[0].completion);
        EXPECT_EQ(client->sendState.pending(), 5000);
    }
}

// Gathered frames reach every member as one buffer per gathering, their bytes back to back and in
// order; a member that takes nothing among them is still throttled and then evicted, while the
// others keep every frame.
TEST(BroadcastGroup, GatheredFramesGoOutTogetherAndASlowMemberIsStillEvicted) {
    // A frame is 3 + 297 = 300 bytes, so a gathering of five is 1500 and 40 frames make 8 writes.
    // The slow member takes three of them and has 4500 pending when the fourth arrives with frame
    // 19, which throttles it. The pause at frame 20 outlasts the 50 ms limit, so the gathering
    // that ends with frame 24 evicts it.
    BroadcastGroup group(Backpressure{3000, 1000, 0.05});
    std::vector<std::shared_ptr<ServerClient>> evicted;
    group.onEvict = [&](const std::shared_ptr<ServerClient>& client) { evicted.push_back(client); };
    const auto healthy = makeClient();
    const auto slow = makeClient();
    group.add(healthy);
    group.add(slow);
    const auto interval = std::chrono::milliseconds(20);
    // The fifth frame comes 4 * 5 = 20 ms after the first, which is exactly the interval, so
    // reaching the interval is enough to end a gathering.
    const uint64_t step = 5000000; // a frame every 5 ms: four wait, the fifth ends the gathering
    std::vector<uint8_t> expected, received;
    size_t writes = 0;
    uint64_t now = 7 * second;
    for (int i = 0; i < 40; ++i) {
        const std::vector<uint8_t> head{uint8_t('a' + i % 26), '\r', '\n'};
        const std::vector<uint8_t> body(297, uint8_t(i));
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), body.begin(), body.end());
        group.gather({std::span(head), std::span(body)}, interval, now);
        now += step;
        for (auto& sent : fake(healthy).takeSent()) {
            received.insert(received.end(), sent.bytes->begin(), sent.bytes->end());
            ++writes;
            // Completing at once keeps the healthy member's pending count from building up; the
            // slow member's completions are not run in this loop.
            sent.completion({});
        }
        // Past the eviction time while throttled: the next delivery evicts.
        if (i == 20) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    EXPECT_EQ(writes, 8u);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(healthy->sendState.pending(), 0);
    EXPECT_EQ(fake(slow).sentCount(), 3u) << "sent while 0, 1500 and 3000 were pending; then throttled";
    ASSERT_FALSE(evicted.empty());
    for (const auto& client : evicted)
        EXPECT_EQ(client, slow);
    // Its queue goes as a closed socket's does: the sends it never took hold the client.
    fake(slow).takeSent();
}

// A gathering whose stream stops goes out on its own flush; a flush of one already gone does nothing.
TEST(BroadcastGroup, AWaitingGatheringGoesOutOnItsFlushOnly) {
    BroadcastGroup group(talk);
    const auto member = makeClient();
    group.add(member);
    const std::vector<uint8_t> frame{1, 2, 3};
    // The frame that opens a gathering gets a nonzero number, with which the caller can flush it
    // later. The second frame joins the same gathering and gets 0, so just one flush is needed for
    // both.
    const uint64_t first = group.gather({std::span(frame)}, std::chrono::milliseconds(100), second);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(group.gather({std::span(frame)}, std::chrono::milliseconds(100), second + 1), 0u);
    // A number that doesn't match the waiting gathering must leave it alone, or a late flush could
    // cut a newer gathering short.
    group.flushGathered(first + 1);
    EXPECT_EQ(fake(member).sentCount(), 0u);
    group.flushGathered(first);
    const auto sent = fake(member).takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].bytes, (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
    group.flushGathered(first);
    EXPECT_EQ(fake(member).sentCount(), 0u);
}

TEST(ServerClient, StartsAsPlainHTTPWithUniqueIdentity) {
    const auto a = makeClient();
    const auto b = makeClient();
    EXPECT_EQ(a->role, ServerClient::Role::http);
    EXPECT_NE(a->identity, b->identity);
    EXPECT_EQ(a->clientId(), std::to_string(a->identity));
    EXPECT_EQ(a->peerLabel, "::ffff:127.0.0.1");
    EXPECT_FALSE(a->lastRTTMs);
}
