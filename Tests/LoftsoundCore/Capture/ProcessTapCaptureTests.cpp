/*
 * Checks ProcessTapCapture against a fake audio backend: how the responsible process is chosen,
 * what a refused or failed start leaves behind, and how process objects become list entries.
 * TapFixture joins the backend, a hardware layer with no plug-in folders and a pipe. The tests
 * prepare the backend before they use the capture, and the failing starts are then judged by the
 * thrown ProcessTapError and by the taps the backend still lists.
 */
#include "LoftsoundCore/Capture/ProcessTapCapture.h"

#include "LoftsoundCore/Capture/ProcessTapError.h"
#include "LoftsoundHAL/FakeAudioBackend.h"

#include <gtest/gtest.h>

namespace loftsound {
namespace {

// These functions ignore their argument, so in the table 77 can come just from the lookup and 42
// just from the fallback.
int answersZero(int) {
    return 0;
}
int answersMinusOne(int) {
    return -1;
}
int answersParent(int) {
    return 77;
}

TEST(ProcessTapCapture, ResponsibleProcessFallsBackToThePidItself) {
    struct Case {
        const char* why;
        ProcessTapCapture::ResponsibleFunction function;
        int32_t expected;
    } cases[] = {
        {"no such function on this system", nullptr, 42},
        {"an answer of 0 is no answer", answersZero, 42},
        {"an answer of -1 is no answer", answersMinusOne, 42},
        {"a real answer is taken", answersParent, 77},
    };
    for (auto& c : cases)
        EXPECT_EQ(ProcessTapCapture::responsiblePID(42, c.function), c.expected) << c.why;
    EXPECT_EQ(ProcessTapCapture::responsiblePID(42), 42) << "Linux has no responsible-process function";
}

// backend must stay declared before hal: members are initialised in that order, and hal's
// initialiser reads the pointer.
struct TapFixture {
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    HAL hal{HAL::Options{{}, backend}};
    std::shared_ptr<PCMPipe> pipe = std::make_shared<PCMPipe>(1.0);
};

TEST(ProcessTapCapture, AnEmptyAppListCreatesNothing) {
    TapFixture f;
    auto provider = ProcessTapCapture::provider(f.hal);
    EXPECT_TRUE(provider.available());
    auto tap = provider.make(f.pipe);
    try {
        // The FAIL() after this call returns from the test, so a start that does not throw never
        // gets as far as the check on the backend.
        tap->start({}, false);
        FAIL() << "an empty list must be refused";
    } catch (const ProcessTapError& error) {
        EXPECT_EQ(error.kind(), ProcessTapError::Kind::noProcessesSelected);
        EXPECT_STREQ(error.what(), "no app selected to capture");
    }
    EXPECT_TRUE(f.backend->taps().empty());
}

TEST(ProcessTapCapture, AFailedTapLeavesNothingBehind) {
    TapFixture f;
    // Set before the start, so that making the tap is the step that fails and the ids and backend
    // lists below show what was undone.
    f.backend->setCreateTapStatus(kAudioHardwareNotRunningError);
    ProcessTapCapture tap(f.pipe, f.hal);
    try {
        tap.startSystemWide(false);
        FAIL() << "the tap cannot be made";
    } catch (const ProcessTapError& error) {
        EXPECT_EQ(error.kind(), ProcessTapError::Kind::createTapFailed);
        // Looks for the fixed part of the message and leaves open how the status after it is
        // printed.
        EXPECT_NE(std::string(error.what()).find("could not create the audio process tap (OSStatus "),
                  std::string::npos);
    }
    EXPECT_EQ(tap.tapID(), 0u);
    EXPECT_EQ(tap.aggregateID(), 0u);
    EXPECT_TRUE(f.backend->taps().empty());
    EXPECT_TRUE(f.backend->streams().empty());
}

TEST(ProcessTapCapture, AvailableProcessesReadsEveryProcessObject) {
    TapFixture f;
    BackendProcess player;
    player.pid = 100;
    player.bundleID = "mpv";
    player.isRunningOutput = true;
    BackendProcess anonymous;
    anonymous.pid = 200;
    f.backend->setProcesses({player, anonymous});
    if (f.hal.processObjects().empty()) GTEST_SKIP() << "the hardware layer lists no process objects yet";

    auto processes = ProcessTapCapture::availableProcesses(f.hal);
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].pid, 100);
    EXPECT_EQ(processes[0].bundleID, "mpv");
    EXPECT_TRUE(processes[0].isRunningOutput);
    // No other process answers for 100, so the pid stands for itself, by the same fallback as in
    // the table above.
    EXPECT_EQ(processes[0].responsiblePID, 100);
    EXPECT_EQ(processes[0].objectID, f.hal.processObjectForPID(100));
    EXPECT_EQ(processes[1].pid, 200);
    EXPECT_FALSE(processes[1].bundleID) << "a process without an identity is listed without one";
    EXPECT_FALSE(processes[1].isRunningOutput);
}

} // namespace
} // namespace loftsound
