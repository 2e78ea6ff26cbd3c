/*
 * Drives PulseTap against a running sound server: child players send sine tones to sinks, a tap's
 * clock passes frames to a Collector, and the tests judge the result by how much of the energy
 * sits at each tone's frequency. The mute tests also follow a stream from sink to sink and read
 * the record file that says where it came from. Stream and sink changes settle with a delay, so
 * many checks poll through waitUntil. The last two tests use no fixture: they point PULSE_SERVER
 * at a socket that is absent or silent and time how long connect() takes to give up.
 */
#include "LoftsoundHALPulse/PulseTestSupport.h"

#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseMuteRecord.h"
#include "LoftsoundHALPulse/PulseTap.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace loftsound::test {
namespace {

class PulseTapTest : public PulseFixture {
protected:
    // The base fixture goes first because the context connects to the server it sets up. A failed
    // assertion here keeps the test body from running, so the tests can use context_ without
    // checking it.
    void SetUp() override {
        PulseFixture::SetUp();
        context_ = PulseContext::connect();
        ASSERT_TRUE(context_);
    }

    // The clock's callback holds `into` by reference, so the Collector has to outlive the tap. The
    // tests declare it before the tap for that reason, since locals are destroyed in reverse
    // order. When the tap does not start, no clock is started and the caller gets null to assert
    // on.
    std::shared_ptr<PulseTap> startTap(PulseTap::Options options, Collector& into) {
        // Unless a test names its own record, it lives under state/ in the server's folder, which
        // PulseTestDaemon::reset() deletes.
        if (options.muteRecordPath.empty()) options.muteRecordPath = recordPath();
        auto tap = PulseTap::start(context_, options);
        if (tap)
            tap->startClock(256, [&into](const float* frames, size_t count) { into.add(frames, count); });
        return tap;
    }

    std::string recordPath() { return daemon_.folder() + "/state/muted-inputs.json"; }

    // The sink (by name) a process's playback stream is on.
    std::string sinkOf(pid_t pid) {
        // A stream names its sink only by index, so the names are collected first. The result is
        // the sink of the first stream with this pid, and an empty string when the process has no
        // stream or its sink was not in the list.
        std::map<uint32_t, std::string> names;
        for (auto& sink : context_->sinks())
            names[sink.index] = sink.name;
        for (auto& input : context_->sinkInputs())
            if (input.pid == pid) return names[input.sink];
        return {};
    }

    std::shared_ptr<PulseContext> context_;
};

TEST_F(PulseTapTest, WholeMachineTapHearsEveryClient) {
    auto a = playTone(440);
    auto b = playTone(1000);
    ASSERT_TRUE(waitForStreamOf(a->pid()) && waitForStreamOf(b->pid()));
    Collector heard;
    auto tap = startTap({}, heard);
    ASSERT_TRUE(tap);
    auto left = heard.untilTone(440, 0.2);
    ASSERT_FALSE(left.empty());
    // Two equally loud tones each hold half of the energy, so each share reads about 0.5 in the
    // mix; 0.2 leaves room for uneven levels.
    EXPECT_GT(toneShare(left, 440), 0.2);
    EXPECT_GT(toneShare(left, 1000), 0.2);
}

TEST_F(PulseTapTest, AppTapHearsOnlyItsProcess) {
    auto a = playTone(440);
    auto b = playTone(1000);
    ASSERT_TRUE(waitForStreamOf(a->pid()) && waitForStreamOf(b->pid()));
    Collector heard;
    PulseTap::Options options;
    options.kind = PulseTap::Kind::apps;
    options.pids = {a->pid()};
    auto tap = startTap(options, heard);
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->streamCount(), 1u);
    auto left = heard.untilTone(440, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 440), 0.5);
    // Here the other tone has to be absent, not just quieter: if it leaked in at full level its
    // share would be near 0.5.
    EXPECT_LT(toneShare(left, 1000), 0.01);
}

TEST_F(PulseTapTest, StreamsAProcessOpensLaterJoinTheTap) {
    std::string tone = toneFile(700);
    // The shell becomes pacat (exec), so the process id we tap is the player's.
    ChildProcess late({"sh", "-c",
                       "sleep 1; exec pacat --playback --raw --format=s16le --rate=48000 --channels=2 "
                       "--client-name=late -d testsink " +
                           tone});
    Collector heard;
    PulseTap::Options options;
    options.kind = PulseTap::Kind::apps;
    options.pids = {late.pid()};
    auto tap = startTap(options, heard);
    ASSERT_TRUE(tap);
    // The process sleeps for a second before it plays, so the tap normally starts with no stream
    // and has to pick this one up while it is running.
    ASSERT_TRUE(waitUntil([&] { return tap->streamCount() == 1; }, std::chrono::seconds(15)));
    auto left = heard.untilTone(700, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 700), 0.5);
    late.stop();
    // The player has already ended when stop() returns, but the server drops its stream a little
    // later, so the count is polled.
    EXPECT_TRUE(waitUntil([&] { return tap->streamCount() == 0; }, std::chrono::seconds(15)));
}

TEST_F(PulseTapTest, MutedAppTapSilencesTheProcessAndRestoresItAfterwards) {
    auto a = playTone(440);
    auto b = playTone(1000);
    ASSERT_TRUE(waitForStreamOf(a->pid()) && waitForStreamOf(b->pid()));
    Collector speaker; // what the listener of testsink hears
    PulseTap::Options monitor;
    monitor.kind = PulseTap::Kind::device;
    monitor.device = "testsink.monitor";
    // The monitor of testsink carries what that sink plays, so this second tap shows whether the
    // muted process can still be heard there.
    auto listener = startTap(monitor, speaker);
    ASSERT_TRUE(listener);

    Collector heard;
    PulseTap::Options options;
    options.kind = PulseTap::Kind::apps;
    options.pids = {a->pid()};
    options.muted = true;
    auto tap = startTap(options, heard);
    ASSERT_TRUE(tap);
    // Muting works by moving the stream to another sink, so only the tapped process may leave
    // testsink.
    EXPECT_NE(sinkOf(a->pid()), "testsink");
    EXPECT_EQ(sinkOf(b->pid()), "testsink");
    // Restoring while the tap is alive must change nothing: neither the stream's place nor the
    // entry on disk that names testsink as the place to return to.
    PulseTap::restoreMutedInputs(context_, recordPath());
    EXPECT_NE(sinkOf(a->pid()), "testsink") << "a live tap of this process keeps its streams";
    {
        std::ifstream record(recordPath());
        std::string text((std::istreambuf_iterator<char>(record)), {});
        EXPECT_NE(text.find("testsink"), std::string::npos) << text;
    }

    auto tapped = heard.untilTone(440, 0.5);
    ASSERT_FALSE(tapped.empty());
    EXPECT_GT(toneShare(tapped, 440), 0.5);
    // Waiting for the 1000 Hz tone proves that the monitor delivers sound. Without it, a silent
    // recording would also pass the check that 440 Hz is missing.
    auto muted = speaker.untilTone(1000, 0.5);
    ASSERT_FALSE(muted.empty());
    EXPECT_LT(toneShare(muted, 440), 0.01);
    EXPECT_GT(toneShare(muted, 1000), 0.5);

    tap->stop();
    EXPECT_TRUE(waitUntil([&] { return sinkOf(a->pid()) == "testsink"; }, std::chrono::seconds(10)));
    EXPECT_TRUE(PulseMuteRecord(recordPath()).load().empty());
    // The sink that held the muted stream has to go as well, or each muted tap would leave one
    // behind on the server.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (auto& sink : context_->sinks())
                if (sink.name.find("loftsound_tap_mute_") != std::string::npos) return false;
            return true;
        },
        std::chrono::seconds(10)));
    // Both tones play on testsink again, so 440 Hz is back to about half of the energy and the
    // lower threshold applies.
    auto restored = speaker.untilTone(440, 0.2);
    ASSERT_FALSE(restored.empty());
    EXPECT_GT(toneShare(restored, 440), 0.2);
}

TEST_F(PulseTapTest, StreamsLeftMutedByADeadRunArePutBack) {
    auto a = playTone(440);
    ASSERT_TRUE(waitForStreamOf(a->pid()));
    // A run that died with its tap: its null sink holds the stream, its record says where from.
    pid_t dead = fork();
    // _exit skips the exit handlers and static destructors copied from the parent, which could
    // otherwise stop the shared server. Once waitpid has reaped the child, its pid belongs to no
    // running process.
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // The sink name carries the pid of its owner: for a dead process 4242 it is
    // loftsound_tap_mute_4242_0.
    std::string sink = "loftsound_tap_mute_" + std::to_string(dead) + "_0";
    auto module = context_->loadModule("module-null-sink", "sink_name=" + sink);
    ASSERT_TRUE(module);
    uint32_t input = 0;
    for (auto& each : context_->sinkInputs())
        if (each.pid == a->pid()) input = each.index;
    PulseMuteRecord record(recordPath());
    // The record holds what is needed to undo the mute: the module to unload, the stream to move
    // and the sink to move it to.
    record.addSink(sink, *module);
    record.addInput(sink, input, "testsink");
    ASSERT_TRUE(context_->moveSinkInput(input, sink));
    // PipeWire's session manager relinks moved streams a moment after the server answered.
    ASSERT_TRUE(waitUntil([&] { return sinkOf(a->pid()) == sink; }, std::chrono::seconds(10)));

    PulseTap::restoreMutedInputs(context_, recordPath());
    EXPECT_TRUE(waitUntil([&] { return sinkOf(a->pid()) == "testsink"; }, std::chrono::seconds(10)));
    // Moving the stream back is only half of the work; the leftover null sink has to be unloaded
    // too.
    EXPECT_TRUE(waitUntil([&] { return !context_->sinkByName(sink); }, std::chrono::seconds(10)));
    EXPECT_TRUE(record.load().empty());
}

TEST_F(PulseTapTest, WholeMachineTapFollowsTheDefaultSink) {
    ASSERT_TRUE(context_->loadModule("module-null-sink", "sink_name=other rate=48000 channels=2"));
    // The tone plays on "other" while testsink is still the default, so the tap can hear it only
    // after it has followed the change of default below.
    auto b = playTone(1000, "other");
    ASSERT_TRUE(waitForStreamOf(b->pid()));
    Collector heard;
    auto tap = startTap({}, heard);
    ASSERT_TRUE(tap);
    ASSERT_TRUE(daemon_.setDefaultSink("other"));
    auto left = heard.untilTone(1000, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 1000), 0.5);
}

TEST_F(PulseTapTest, AudioArrivesAt48kHzWhateverTheDeviceRate) {
    // A device at 44.1 kHz: taking its frames as 48 kHz would shift 1000 Hz down to 919 Hz.
    ASSERT_TRUE(context_->loadModule("module-null-sink", "sink_name=slow rate=44100 channels=2"));
    auto b = playTone(1000, "slow");
    ASSERT_TRUE(waitForStreamOf(b->pid()));
    Collector heard;
    PulseTap::Options options;
    options.kind = PulseTap::Kind::device;
    options.device = "slow.monitor";
    auto tap = startTap(options, heard);
    ASSERT_TRUE(tap);
    auto left = heard.untilTone(1000, 0.5);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(toneShare(left, 1000), 0.5);
    EXPECT_LT(toneShare(left, 918.75), 0.1);
}

TEST(PulseWithoutServer, ConnectGivesUpQuickly) {
    setenv("PULSE_SERVER", "unix:/nonexistent/loftsound/native", 1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(PulseContext::connect());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(PulseWithoutServer, AServerThatNeverAnswersCostsOnlyTheDeadline) {
    // A socket that accepts connections into its backlog and never speaks.
    char folder[] = "/tmp/loftsound-mute-server-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string path = std::string(folder) + "/native";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough for the kernel to complete a client's connect without an accept(), so
    // the client gets through and then waits for a reply that does not come.
    ASSERT_EQ(listen(fd, 4), 0);
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    PulseContext::Options options;
    options.connectTimeout = std::chrono::milliseconds(500);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(PulseContext::connect(options));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that connect() really waited for its 500 ms deadline; an early return
    // would mean that the socket was refused. The 100 ms of slack allows for coarse timers.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(3));
    close(fd);
    // The socket file outlives its descriptor, and rmdir removes only an empty folder, so the file
    // goes first.
    unlink(path.c_str());
    rmdir(folder);
}

} // namespace
} // namespace loftsound::test
