// The real-time sender thread only hands off: this executable counts, on the thread under test,
// every allocation (Support/CountedAllocations) and every wait on a lock that does not lend
// its priority (with a pthread_mutex_lock of its own, and the other waiting calls), so it has an
// executable to itself.
#include "ServerFixture.h"
#include "Support/CountedAllocations.h"
#include "Support/Eventually.h"

#include "LoftsoundCore/AAC/AACEncoderWorker.h"
#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundPlatform/PILock.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {
using loftsound::test::allocations;
using loftsound::test::counting;
thread_local int plainLockWaits = 0;
} // namespace

// The ThreadSanitizer follows locks through these very functions: there they stay its own, and
// only allocations are counted.
#if defined(__SANITIZE_THREAD__)
constexpr bool countsLocks = false;
#else
constexpr bool countsLocks = true;

namespace {
template <class Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}
// The C library marks a mutex made with PTHREAD_PRIO_INHERIT in its kind (its
// PTHREAD_MUTEX_PRIO_INHERIT_NP); the test checks this reading on a PILock and a std::mutex first.
constexpr int priorityInheritingKind = 32;
bool inheritsPriority(const pthread_mutex_t* mutex) {
    return (mutex->__data.__kind & priorityInheritingKind) != 0;
}
} // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    if (counting() && !inheritsPriority(mutex)) ++plainLockWaits;
    return real(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    static const auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    if (counting()) ++plainLockWaits;
    return real(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    static const auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    if (counting()) ++plainLockWaits;
    return real(lock);
}
int sem_wait(sem_t* semaphore) {
    static const auto real = next<int (*)(sem_t*)>("sem_wait");
    if (counting()) ++plainLockWaits;
    return real(semaphore);
}
}
#endif

namespace loftsound::test {
namespace {

// Counts what the calling thread does inside `body`.
struct Counted {
    int allocations;
    int plainLockWaits;
};
template <class Body> Counted count(Body&& body) {
    allocations() = 0;
    plainLockWaits = 0;
    counting() = true;
    body();
    counting() = false;
    return {allocations(), plainLockWaits};
}

std::vector<std::vector<uint8_t>> binaryPayloads(const std::string& sent) {
    const size_t head = sent.find("\r\n\r\n");
    std::vector<uint8_t> bytes(sent.begin() + long(head == std::string::npos ? sent.size() : head + 4),
                               sent.end());
    std::vector<std::vector<uint8_t>> out;
    while (auto frame = WSCodec::decode(bytes))
        if (frame->opcode == WebSocketOpcode::binary) out.push_back(std::move(frame->payload));
    return out;
}

class SenderPath : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        pairing_->setOpenAccess(true);
    }
};

TEST_F(SenderPath, CountsAPlainLockButNotAPriorityInheritingOne) {
    if (!countsLocks) GTEST_SKIP() << "locks are the ThreadSanitizer's to follow";
    PILock inheriting;
    std::mutex plain;
    std::recursive_mutex recursive;
    EXPECT_EQ(count([&] { std::lock_guard guard(inheriting); }).plainLockWaits, 0);
    EXPECT_EQ(count([&] { std::lock_guard guard(plain); }).plainLockWaits, 1);
    EXPECT_EQ(count([&] { std::lock_guard guard(recursive); }).plainLockWaits, 1);
    EXPECT_EQ(count([] { (void)std::make_unique<int>(1); }).allocations, 1);
}

// The sender's own call, processors then consumers, as the engine runs it: the server (PCM
// listeners, WebRTC, Broadcast mode on) and the AAC worker.
TEST_F(SenderPath, HandsEveryOutputItsChunkWithoutAllocatingOrWaitingOnAPlainLock) {
    auto listener = connect();
    listener->feed(*server_, get("/", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    server_->queue().sync([] {});
    ASSERT_EQ(server_->listenerCount(), 1);
    server_->broadcastMode().setEnabled(true);
    std::atomic<int> aacPackets{0};
    auto aac = std::make_shared<AACEncoderWorker>([&](const AACEncoder::Bytes&) { ++aacPackets; }, nullptr);
    aac->start();
    const std::vector<std::shared_ptr<PCMProcessor>> processors{std::make_shared<GainStage>()};
    const std::vector<std::shared_ptr<PCMConsumer>> consumers{server_, aac};

    // The first chunk ever, the sender's usual and largest, and one longer than a piece.
    std::vector<uint8_t> handed;
    for (const size_t bytes : {1024u, 1024u, 16384u, 40000u}) {
        SCOPED_TRACE(bytes);
        PCMBuffer chunk(bytes);
        for (size_t i = 0; i < bytes; ++i)
            chunk[i] = uint8_t(i * 5 + bytes);
        const Counted counted = count([&] { AudioSender::processAndDeliver(chunk, processors, consumers); });
        EXPECT_EQ(counted.allocations, 0);
        EXPECT_EQ(counted.plainLockWaits, 0);
        handed.insert(handed.end(), chunk.begin(), chunk.end());
    }
    server_->flushOutputs();
    std::vector<uint8_t> received;
    for (const auto& payload : binaryPayloads(listener->sent())) {
        ASSERT_GE(payload.size(), 8u);
        received.insert(received.end(), payload.begin() + 8, payload.end());
    }
    EXPECT_EQ(received, handed) << "every chunk, in order, to the PCM listener";
    EXPECT_TRUE(eventually([&] { return aacPackets.load() > 0; }));

    // An output that stopped taking anything: its ring fills, and what does not fit is dropped
    // without a wait or an allocation either.
    aac->stop();
    const PCMBuffer largest(size_t(AudioSender::maxChunkBytes), 0x11);
    const Counted full = count([&] {
        for (int i = 0; i < 40; ++i)
            aac->consume(largest, 0);
    });
    EXPECT_EQ(full.allocations, 0);
    EXPECT_EQ(full.plainLockWaits, 0);
    EXPECT_GT(aac->pendingBytes(), AACEncoderWorker::ringBytes - AudioSender::maxChunkBytes - 64);
}

} // namespace
} // namespace loftsound::test
