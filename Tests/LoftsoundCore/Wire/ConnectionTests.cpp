/*
 * Runs the server's connections and listener over real loopback sockets, with the test playing the
 * peer. Frames go in through `send`, `sendCounted` or a broadcast group, wait in the connection's
 * queue when the kernel's buffer is full, and are read back and decoded on the peer's side.
 * Payloads in the ordering tests carry their own sequence number, so loss, reordering and tearing
 * show up there. The other main subject is completion: a send must report exactly once, whether it
 * was written, failed or was cancelled, because the pending-byte accounting depends on it.
 * Connections that take part in traffic are started first and cancelled at the end.
 */
#include "LoopbackPeer.h"

#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/HTTPResponse.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <system_error>

using namespace loftsound;
using namespace loftsound::test;

namespace {
SharedBytes share(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Counts how often each send's completion ran.
struct CompletionLedger {
    // The vector gets its final size here because atomics can't be moved, so it could not grow
    // later.
    explicit CompletionLedger(size_t sends) : runs(sends) {}
    std::vector<std::atomic<int>> runs;
    std::atomic<size_t> total{0};
    std::atomic<size_t> failed{0};
    // The callback keeps a plain pointer to the ledger, so the ledger must outlive the sends it
    // was given to. `total` is raised last: a test that has seen it reach the number of sends can
    // then read `runs` and `failed` with those calls already counted.
    Connection::SendCompletion completion(size_t index) {
        return [this, index](const std::error_code& error) {
            runs[index].fetch_add(1);
            if (error) failed.fetch_add(1);
            total.fetch_add(1);
        };
    }
    // The total alone is not enough: one completion running twice and another not at all would add
    // up to the same number.
    bool eachRanOnce() const {
        for (const auto& r : runs)
            if (r.load() != 1) return false;
        return true;
    }
};
} // namespace

TEST(Connection, ReadsOnTheServerQueueAndClosesWithoutLosingTheResponse) {
    LoopbackServer server;
    PeerSocket peer(server.listener->port());
    auto connection = server.nextConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->peerLabel(), "::ffff:127.0.0.1");
    EXPECT_FALSE(connection->isTLS());

    // A tiny HTTP responder: one request, one 1 MiB answer, then close.
    std::atomic<bool> onQueue{true};
    std::vector<uint8_t> inbound;
    // Kept outside the callback together with `inbound`, because a request may arrive in several
    // pieces and `take` continues with the state left by the previous call.
    size_t scanned = 0;
    connection->start([&](Connection::Received&& received) {
        if (!server.queue->isCurrent()) onQueue = false;
        inbound.insert(inbound.end(), received.bytes.begin(), received.bytes.end());
        auto result = HTTPRequest::take(inbound, scanned);
        if (result.status != HTTPReadResult::Status::request) return;
        std::vector<uint8_t> body(1 << 20);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = uint8_t(i * 31);
        HTTPResponse::Options options;
        options.contentType = "application/octet-stream";
        // The callback holds its own reference to the connection, so the connection is still there
        // to be cancelled when `sendAndClose` has finished with it.
        HTTPResponse::sendAndClose(connection, HTTPResponse::build(body, options),
                                   [connection] { connection->cancel(); });
    });
    peer.write("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Input the server never reads: without the drain, closing would reset the connection.
    std::this_thread::sleep_for(50ms);
    peer.write(std::string(100000, 'z'));

    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.readToEnd(got)) << "the connection ended with a reset or never closed";
    const std::string text(got.begin(), got.end());
    const auto headEnd = text.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The 4 is the length of the blank line's "\r\n\r\n"; what follows must be the whole body of
    // 1048576 bytes.
    EXPECT_EQ(got.size() - headEnd - 4, size_t(1 << 20));
    EXPECT_NE(text.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_TRUE(onQueue);

    // Sends after closing complete at once with an error.
    std::error_code late;
    // `late` is checked on the next line without waiting, and the callback refers to a local
    // variable, so the completion has to run inside `send` itself.
    connection->send(share({1, 2, 3}), [&](const std::error_code& error) { late = error; });
    EXPECT_TRUE(late);
}

TEST(Connection, EightProducersFramesArriveWholeAndNeverInterleaved) {
    LoopbackServer server;
    PeerSocket peer(server.listener->port());
    auto connection = server.nextConnection();
    ASSERT_TRUE(connection);
    connection->start([](Connection::Received&&) {});

    constexpr int producers = 8;
    constexpr int framesEach = 1500;
    // One slot for each send, numbered p * 1500 + i: frame 3 of producer 2 uses slot 3003, and no
    // two producers share one.
    CompletionLedger ledger(producers * framesEach);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // `p` is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, p] {
            for (int i = 0; i < framesEach; ++i) {
                // Payload: producer, sequence, then a pattern of a size that varies across the
                // three header forms, so that a torn or interleaved frame cannot go unnoticed.
                const size_t size = 8 + size_t((i * 7919 + p * 104729) % 70000);
                std::vector<uint8_t> payload(size);
                std::memcpy(payload.data(), &p, 4);
                std::memcpy(payload.data() + 4, &i, 4);
                for (size_t k = 8; k < size; ++k)
                    payload[k] = uint8_t(p * 31 + i + k);
                connection->send(share(WSCodec::encode(WebSocketOpcode::binary, payload)),
                                 ledger.completion(size_t(p * framesEach + i)));
            }
        });
    }

    std::vector<uint8_t> buffer;
    // Order is promised per producer only. Frames of different producers may mix freely, so each
    // producer has its own next number.
    std::vector<int> nextSequence(producers, 0);
    int frames = 0;
    bool wellFormed = true;
    // Reading goes on while the producers send, so the 12000 frames don't have to fit into the
    // queue at once.
    while (frames < producers * framesEach && wellFormed) {
        if (peer.readSome(buffer) <= 0) break;
        // One read can bring several frames or part of one. The inner loop takes out the whole
        // frames and leaves the rest in `buffer` for the next read.
        while (auto frame = WSCodec::decode(buffer)) {
            int p = -1, i = -1;
            std::memcpy(&p, frame->payload.data(), 4);
            std::memcpy(&i, frame->payload.data() + 4, 4);
            // The range check on `p` comes first: a damaged header must not be used as an index
            // into `nextSequence`.
            if (p < 0 || p >= producers || i != nextSequence[size_t(p)]) {
                wellFormed = false;
                break;
            }
            // Works out the size again from the received numbers with the sender's formula.
            // Producer 1, frame 0 gives 104729 % 70000 = 34729, plus 8 = 34737 bytes.
            const size_t size = 8 + size_t((i * 7919 + p * 104729) % 70000);
            bool intact = frame->payload.size() == size;
            for (size_t k = 8; intact && k < size; ++k)
                intact = frame->payload[k] == uint8_t(p * 31 + i + k);
            wellFormed = wellFormed && intact;
            ++nextSequence[size_t(p)];
            ++frames;
        }
    }
    // The threads use the ledger and the connection by reference, so they are joined before
    // anything is checked or leaves scope, also when reading stopped early.
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(wellFormed) << "a frame arrived torn, out of order or interleaved";
    EXPECT_EQ(frames, producers * framesEach);
    // The peer can have read the last bytes before the server has run the completion for them, so
    // the count is awaited rather than checked at once.
    ASSERT_TRUE(eventually([&] { return ledger.total.load() == size_t(producers * framesEach); }));
    EXPECT_TRUE(ledger.eachRanOnce());
    EXPECT_EQ(ledger.failed.load(), 0u);
    EXPECT_EQ(connection->queuedBytes(), 0u);
    connection->cancel();
}

// Plain connections are written at once (a batch's writes together) and wait for the reactor only
// when the kernel's buffer is full: frames from fan-out batches still arrive whole and in order
// across the switch between the two, a peer that does not read holds up no other, and every
// counted byte is completed.
TEST(Connection, BatchedFramesArriveInOrderAcrossAFullSocketBuffer) {
    LoopbackServer server;
    PeerSocket readingPeer(server.listener->port());
    // Each peer connects and its connection is taken before the next one connects, which is what
    // ties the right socket to the right client.
    auto reading = std::make_shared<ServerClient>(server.nextConnection(), false, false);
    PeerSocket stalledPeer(server.listener->port());
    auto stalled = std::make_shared<ServerClient>(server.nextConnection(), false, false);
    ASSERT_TRUE(reading->connection && stalled->connection);
    reading->connection->start([](Connection::Received&&) {});
    stalled->connection->start([](Connection::Received&&) {});

    // Several megabytes: most of the stalled peer's share waits in its queue.
    const Backpressure limits{int64_t(1) << 30, int64_t(1) << 29, 60};
    constexpr int frames = 600;
    // Sizes run from 4 to 20003 bytes; frame 3 has 4 + 23757 % 20000 = 3761. The first four bytes
    // hold the frame number, so a payload can't be smaller.
    auto payloadSize = [](int i) { return 4 + size_t((i * 7919) % 20000); };
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> payload(payloadSize(i));
        std::memcpy(payload.data(), &i, 4);
        for (size_t k = 4; k < payload.size(); ++k)
            payload[k] = uint8_t(i * 13 + k);
        const auto frame = share(WSCodec::encode(WebSocketOpcode::binary, payload));
        // The batch lives for one frame and both clients. Nothing in the loop flushes it by name,
        // so leaving the scope is what finishes it before the next frame's batch begins.
        SendBatch batch;
        for (const auto& client : {reading, stalled})
            ASSERT_EQ(sendCounted(frame, client, limits, &batch), SendState::Decision::send);
    }

    // Returns how many frames arrived intact and in order. It stops at the first bad one, so on
    // failure the number printed is the index of the frame that broke the sequence.
    auto readAll = [&](PeerSocket& peer) {
        std::vector<uint8_t> buffer;
        int next = 0;
        while (next < frames) {
            if (peer.readSome(buffer) <= 0) break;
            while (auto frame = WSCodec::decode(buffer)) {
                int i = -1;
                std::memcpy(&i, frame->payload.data(), 4);
                bool intact = i == next && frame->payload.size() == payloadSize(i);
                for (size_t k = 4; intact && k < frame->payload.size(); ++k)
                    intact = frame->payload[k] == uint8_t(i * 13 + k);
                if (!intact) return next;
                ++next;
            }
        }
        return next;
    };
    EXPECT_EQ(readAll(readingPeer), frames) << "torn, out of order or held up by the stalled peer";
    // Checked before the stalled peer is read at all: bytes still pending here show that the other
    // peer got its 600 frames without waiting for this one.
    EXPECT_GT(stalled->sendState.pending(), 0);
    EXPECT_EQ(readAll(stalledPeer), frames) << "torn or out of order";
    for (const auto& client : {reading, stalled}) {
        EXPECT_TRUE(eventually([&] { return client->sendState.pending() == 0; }));
        EXPECT_EQ(client->connection->queuedBytes(), 0u);
        client->connection->cancel();
    }
}

// A small batch over several network threads wakes one of them, which hands the others their
// connections; the frames of a long run of such batches still reach every peer whole and in
// order, whichever thread serves it, and every counted byte is completed.
TEST(Connection, SmallBatchesOverSeveralNetworkThreadsReachEveryPeerInOrder) {
    std::vector<std::unique_ptr<LoopbackServer>> servers; // one network thread each
    std::vector<std::unique_ptr<PeerSocket>> peers;
    // Filled two per thread: clients 0 and 1 belong to the first, 2 and 3 to the second, 4 and 5
    // to the third. The index (k % 3) * 2 + k / 3 in the send loop visits them as 0, 2, 4, 1, 3,
    // 5, so neighbours in a batch are on different threads.
    std::vector<std::shared_ptr<ServerClient>> clients;
    for (int thread = 0; thread < 3; ++thread) {
        servers.push_back(std::make_unique<LoopbackServer>());
        for (int k = 0; k < 2; ++k) {
            peers.push_back(std::make_unique<PeerSocket>(servers.back()->listener->port()));
            clients.push_back(std::make_shared<ServerClient>(servers.back()->nextConnection(), false, false));
            ASSERT_TRUE(clients.back()->connection);
            clients.back()->connection->start([](Connection::Received&&) {});
        }
    }
    const Backpressure limits{int64_t(1) << 30, int64_t(1) << 29, 60};
    constexpr int frames = 300;
    for (int i = 0; i < frames; ++i) {
        // Between 64 and 113 bytes, so the length also depends on the frame number and is checked
        // on arrival together with it.
        std::vector<uint8_t> payload(64 + size_t(i % 50));
        std::memcpy(payload.data(), &i, 4);
        const auto frame = share(WSCodec::encode(WebSocketOpcode::binary, payload));
        SendBatch batch;
        // Members of different threads interleaved, as a group's list has them.
        for (size_t k = 0; k < clients.size(); ++k)
            ASSERT_EQ(sendCounted(frame, clients[(k % 3) * 2 + k / 3], limits, &batch), SendState::Decision::send);
    }
    // The peers are read one after another and only after the last send, so the data waits in the
    // sockets or queues until its turn. At most 113 payload bytes for each of 300 frames keeps
    // that amount small.
    for (size_t p = 0; p < peers.size(); ++p) {
        std::vector<uint8_t> buffer;
        int next = 0;
        while (next < frames && peers[p]->readSome(buffer) > 0) {
            while (auto frame = WSCodec::decode(buffer)) {
                int i = -1;
                std::memcpy(&i, frame->payload.data(), 4);
                ASSERT_EQ(i, next) << "peer " << p;
                ASSERT_EQ(frame->payload.size(), 64 + size_t(i % 50));
                ++next;
            }
        }
        EXPECT_EQ(next, frames) << "peer " << p;
    }
    for (const auto& client : clients) {
        EXPECT_TRUE(eventually([&] { return client->sendState.pending() == 0; }));
        client->connection->cancel();
    }
}

TEST(Connection, EveryCompletionRunsOnceWhenThePeerCloses) {
    LoopbackServer server;
    auto peer = std::make_unique<PeerSocket>(server.listener->port());
    auto connection = server.nextConnection();
    ASSERT_TRUE(connection);
    std::atomic<bool> ended{false};
    // Depending on what the server notices first, the peer's departure arrives as the end of the
    // stream or as an error, so either counts.
    connection->start([&](Connection::Received&& received) {
        if (received.isComplete || received.error) ended = true;
    });

    // Far more than the socket buffers hold: most of it is still queued when the peer goes.
    constexpr size_t sends = 400;
    CompletionLedger ledger(sends);
    const auto frame = share(std::vector<uint8_t>(32768, 7));
    // The first half is 200 * 32768 = 6553600 bytes, queued while the peer is still connected but
    // reading nothing.
    for (size_t i = 0; i < sends / 2; ++i)
        connection->send(frame, ledger.completion(i));
    // Waits until some bytes have left the queue. The peer then goes while writing is under way,
    // not before it has begun.
    ASSERT_TRUE(eventually([&] { return connection->queuedBytes() < (sends / 2) * frame->size(); }));
    peer.reset(); // closes with unread data: the server's writes fail
    // These sends meet a connection that is failing or has already failed, so the ledger covers
    // both the queued frames and those refused later.
    for (size_t i = sends / 2; i < sends; ++i)
        connection->send(frame, ledger.completion(i));

    ASSERT_TRUE(eventually([&] { return ended.load(); })) << "the server never heard that the peer left";
    connection->cancel();
    // Sends that were still queued have to be completed by the failure or by the cancel above; one
    // left out would keep the total below 400 and this wait would fail.
    ASSERT_TRUE(eventually([&] { return ledger.total.load() == sends; }));
    EXPECT_TRUE(ledger.eachRanOnce());
    EXPECT_GT(ledger.failed.load(), 0u);
    std::this_thread::sleep_for(100ms); // nothing may fire a second time later
    EXPECT_TRUE(ledger.eachRanOnce());
}

TEST(Connection, BackpressureDropsThenEvictsAStalledPeerWhileAHealthyOneKeepsUp) {
    LoopbackServer server;
    PeerSocket stalledPeer(server.listener->port());
    auto stalled = std::make_shared<ServerClient>(server.nextConnection(), false, false);
    PeerSocket healthyPeer(server.listener->port());
    auto healthy = std::make_shared<ServerClient>(server.nextConnection(), false, false);
    ASSERT_TRUE(stalled->connection && healthy->connection);
    stalled->connection->start([](Connection::Received&&) {});
    healthy->connection->start([](Connection::Received&&) {});

    // Throttling starts above 192000 pending bytes, would end at 57600 and leads to eviction after
    // one second.
    const Backpressure limits{192000, 57600, 1.0};
    BroadcastGroup group(limits);
    std::atomic<int> evictions{0};
    group.onEvict = [&](const std::shared_ptr<ServerClient>&) { evictions.fetch_add(1); };
    group.add(stalled);
    group.add(healthy);

    std::atomic<bool> producing{true};
    std::atomic<int> healthyReceived{0};
    // The healthy peer is read on its own thread, because the loop below must keep delivering to
    // both clients at a steady pace.
    std::thread reader([&] {
        std::vector<uint8_t> buffer;
        while (producing || healthyReceived.load() < 0) {
            // The 200 ms limit lets the loop look at `producing` again when no data comes, so the
            // thread can end once production has stopped.
            if (healthyPeer.readSome(buffer, 200ms) == 0) break;
            while (auto frame = WSCodec::decode(buffer))
                healthyReceived.fetch_add(1);
        }
    });

    const size_t payloadSize = 2000;
    const auto frame = share(WSCodec::encode(WebSocketOpcode::binary, std::vector<uint8_t>(payloadSize, 3)));
    const auto frameBytes = int64_t(frame->size());
    int healthySent = 0;
    int64_t stalledAccepted = 0;
    // -1 means that nothing has been dropped yet. It also guards the send branch: the stalled peer
    // never reads, so after the first drop its backlog must not fall to the low-water mark and let
    // frames through again.
    int64_t pendingAtFirstDrop = -1;
    std::chrono::steady_clock::time_point firstDrop, firstEvict;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The eviction callback runs inside `deliver`, so the pass that evicts still records
    // `firstEvict` before the condition ends the loop. The deadline keeps a stall that goes
    // unnoticed from hanging the test.
    while (evictions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        const auto decision = group.deliver(frame, stalled);
        if (decision == BroadcastGroup::Delivery::send) {
            EXPECT_EQ(pendingAtFirstDrop, -1) << "served again although its peer never read";
            stalledAccepted += frameBytes;
        } else if (decision == BroadcastGroup::Delivery::drop && pendingAtFirstDrop < 0) {
            pendingAtFirstDrop = stalled->sendState.pending();
            firstDrop = std::chrono::steady_clock::now();
        } else if (decision == BroadcastGroup::Delivery::evict) {
            firstEvict = std::chrono::steady_clock::now();
        }
        if (group.deliver(frame, healthy) == BroadcastGroup::Delivery::send) ++healthySent;
        // About 1 MB/s: the healthy reader would have to stall for over half a second to fall
        // behind by a high-water mark, even on a loaded machine.
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(evictions.load(), 0) << "the stalled peer was never evicted";
    ASSERT_GE(pendingAtFirstDrop, 0);
    // Dropping starts once the backlog passes the high-water mark, at most one frame beyond it.
    EXPECT_GT(pendingAtFirstDrop, limits.highWaterBytes);
    // A frame is sent as long as the count before it is not above the mark. With 2004-byte frames,
    // 95 pending make 190380 and one more is accepted; 96 make 192384 and the next is dropped.
    EXPECT_LE(pendingAtFirstDrop, limits.highWaterBytes + frameBytes);
    // The kernel took only its small buffers' worth before the accounting saw the stall
    // (without the bounded SO_SNDBUF a loopback socket swallows megabytes).
    const int64_t takenByKernel = stalledAccepted - pendingAtFirstDrop;
    // Bytes accepted for sending minus those still pending are the ones whose completion has run,
    // which means they were handed to the kernel.
    EXPECT_LT(takenByKernel, 1500000) << "kernel took " << takenByKernel << " bytes";
    RecordProperty("takenByKernel", std::to_string(takenByKernel));
    const auto throttledFor = std::chrono::duration<double>(firstEvict - firstDrop).count();
    EXPECT_GE(throttledFor, limits.evictAfterSeconds);
    // The upper bound is generous because a loaded machine can delay the next delivery, and only a
    // delivery can evict.
    EXPECT_LT(throttledFor, limits.evictAfterSeconds + 10.0);

    producing = false;
    EXPECT_TRUE(eventually([&] { return healthyReceived.load() == healthySent; }))
        << healthyReceived.load() << " of " << healthySent;
    // The healthy client shared the group with a throttled one. No drop here shows that throttling
    // is kept per client.
    EXPECT_EQ(healthy->sendState.dropped(), 0);
    reader.join();

    // Removing the stalled client releases everything it still had pending.
    stalled->connection->cancel();
    EXPECT_TRUE(eventually([&] { return stalled->sendState.pending() == 0; }));
    healthy->connection->cancel();
    EXPECT_TRUE(eventually([&] { return healthy->sendState.pending() == 0; }));
}

TEST(Listener, OneListenerServesIPv4AndIPv6Peers) {
    LoopbackServer server;
    PeerSocket v4(server.listener->port());
    auto first = server.nextConnection();
    ASSERT_TRUE(first);
    // An IPv4 peer of a listener that serves both families is labelled with its IPv4-mapped IPv6
    // address.
    EXPECT_EQ(first->peerLabel(), "::ffff:127.0.0.1");
    try {
        PeerSocket v6(server.listener->port(), PeerSocket::IPv6{});
        auto second = server.nextConnection();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->peerLabel(), "::1");
        second->cancel();
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    first->cancel();
}

TEST(Listener, ReportsAPortInUseAndStopsAccepting) {
    LoopbackServer first;
    try {
        ListenerOptions options;
        options.port = first.listener->port();
        Listener::start(options, first.network, first.queue, [](auto) {});
        ADD_FAILURE() << "a second listener bound the same port";
    } catch (const std::system_error& e) {
        // Comparing with `std::errc` goes through the generic error condition, so the check
        // doesn't depend on the platform's own error number.
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    // Read before the cancel, since the port is needed afterwards to show that nobody answers on
    // it.
    const auto port = first.listener->port();
    first.listener->cancel();
    // A second cancel must do no harm.
    first.listener->cancel();
    // The braces matter: `PeerSocket(port);` as a statement would declare a new variable called
    // `port` instead of connecting.
    EXPECT_THROW(PeerSocket{port}, std::runtime_error);
}
