/*
 * Checks how a starting instance deals with earlier ones: it finds them in a registry folder, asks
 * them to quit with SIGTERM and kills those still running at the timeout. An entry is a file named
 * by process id that holds the process's start time. Real child processes play the earlier
 * instances; a test enters them, runs the handoff, then looks at the log lines and at the signal
 * that ended each child. The fixture owns the children and reaps the ones a test has not.
 */
#include "LoftsoundMacKit/App/InstanceHandoff.h"
#include "LoftsoundCore/Security/TempFolder.h"
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loftsound {
namespace {

using namespace std::chrono_literals;

// A child process that waits forever; `ignoresQuit` makes it deaf to the polite quit request, like
// an instance stuck in a dialog. Ended and reaped by the fixture.
pid_t spawnIdleChild(bool ignoresQuit) {
    int ready[2];
    // The pipe tells the parent when the child is ready. Without it a SIGTERM could arrive before
    // the child ignores it, and the stubborn child would die politely.
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ignoresQuit) ::signal(SIGTERM, SIG_IGN);
        [[maybe_unused]] ssize_t ignored = ::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // The parent's own write end is closed by now, so the read also returns if the child dies
    // before writing, instead of blocking.
    char byte;
    [[maybe_unused]] ssize_t ignored = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
}

// Every child a test starts goes into `children`, and it leaves the list only once it has been
// reaped.
class InstanceHandoffTest : public ::testing::Test {
protected:
    // Mode 0700 matters: the registry refuses a folder that others may write.
    void SetUp() override { ASSERT_EQ(::mkdir((folder / "instances").c_str(), 0700), 0); }
    void TearDown() override {
        // SIGKILL cannot be ignored, so the blocking wait also ends for a child deaf to SIGTERM.
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t child(bool ignoresQuit) {
        children.push_back(spawnIdleChild(ignoresQuit));
        return children.back();
    }
    // Writes an entry with a start time of the caller's choice, so a test can fake one that no
    // longer fits its process.
    void enter(pid_t pid, uint64_t startTime) {
        std::ofstream(folder / "instances" / std::to_string(pid)) << startTime << "\n";
    }
    // Call this while the process lives; value() throws when there is no start time.
    void enter(pid_t pid) { enter(pid, processStartTime(pid).value()); }
    // How the child ended: the signal that ended it, 0 while it still runs.
    int endingSignal(pid_t pid) {
        // WNOHANG gives 0 for a running child. An ended one is reaped here and taken off the list,
        // so TearDown cannot signal an id that may belong to another process by then. The status
        // can be had only once: a second call returns 0. A normal exit gives -1.
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return 0;
        std::erase(children, pid);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    TempFolder folder;
    // Declared after the folder because its initializer uses the folder's path.
    InstanceRegistry registry{folder / "instances"};
    std::vector<pid_t> children;
};

TEST_F(InstanceHandoffTest, NoOtherInstanceMeansNoLineAndNoSignal) {
    ASSERT_TRUE(registry.registerSelf());
    ASSERT_EQ(registry.entries().size(), 1u);
    EXPECT_EQ(registry.entries()[0].pid, ::getpid());
    const size_t before = test::logLineCount();
    // The registry holds only this process, which must not wait for itself or signal itself.
    InstanceHandoff::waitForPreviousInstances(10s, registry);
    EXPECT_TRUE(test::logLinesSince(before).empty());
    registry.unregisterSelf();
    EXPECT_TRUE(registry.entries().empty());
}

TEST_F(InstanceHandoffTest, PoliteInstanceQuitsOnRequest) {
    const pid_t earlier = child(false);
    enter(earlier);
    const size_t before = test::logLineCount();
    InstanceHandoff::waitForPreviousInstances(10s, registry);
    const auto lines = test::logLinesSince(before);
    // A single line shows that no force-quit was needed; the next test shows the second line a
    // timeout adds.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(test::messageOf(lines[0]),
              "waiting for previous instance(s) [" + std::to_string(earlier) + "] to exit");
    EXPECT_EQ(endingSignal(earlier), SIGTERM);
    EXPECT_TRUE(registry.entries().empty());
}

TEST_F(InstanceHandoffTest, StubbornInstanceIsKilledAfterTheTimeout) {
    const pid_t polite = child(false);
    const pid_t stubborn = child(true);
    enter(polite);
    enter(stubborn);
    const size_t before = test::logLineCount();
    InstanceHandoff::waitForPreviousInstances(1s, registry);
    const auto lines = test::logLinesSince(before);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(test::messageOf(lines[0]), "waiting for previous instance(s) [" + std::to_string(polite) +
                                             ", " + std::to_string(stubborn) + "] to exit");
    EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
    EXPECT_EQ(test::messageOf(lines[1]),
              "previous instance " + std::to_string(stubborn) + " still running after 1s — force-quitting");
    EXPECT_EQ(endingSignal(polite), SIGTERM);
    EXPECT_EQ(endingSignal(stubborn), SIGKILL);
}

// Entries that no longer name the instance that wrote them are dropped without a signal: a live
// process whose start time differs (its id was reused), and an id that nobody holds.
TEST_F(InstanceHandoffTest, ReusedAndStaleIdsAreNeverSignalled) {
    const pid_t unrelated = child(false);
    const pid_t reuser = child(false);
    // One more than the true start time is enough to mark the entry as another process's.
    enter(reuser, processStartTime(reuser).value() + 1);
    const pid_t gone = child(false);
    enter(gone);
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    // The child was entered while alive, then killed and reaped. Reaping matters, since an
    // unreaped child would still hold its id.
    std::erase(children, gone);

    const size_t before = test::logLineCount();
    InstanceHandoff::waitForPreviousInstances(1s, registry);
    EXPECT_TRUE(test::logLinesSince(before).empty());
    EXPECT_EQ(endingSignal(unrelated), 0);
    EXPECT_EQ(endingSignal(reuser), 0);
    EXPECT_TRUE(registry.entries().empty());
}

// Entries decide which processes get signalled: a registry folder that others may write is not used.
TEST_F(InstanceHandoffTest, ForeignWritableFolderIsIgnored) {
    // The entry is valid and made before the mode changes, so the folder's mode alone is what
    // spares the child.
    const pid_t earlier = child(false);
    enter(earlier);
    ::chmod((folder / "instances").c_str(), 0777);
    EXPECT_TRUE(registry.entries().empty());
    EXPECT_FALSE(registry.registerSelf());
    InstanceHandoff::waitForPreviousInstances(1s, registry);
    EXPECT_EQ(endingSignal(earlier), 0);
}

TEST(ProcessStartTime, KnownForLiveProcessesOnly) {
    EXPECT_TRUE(processStartTime(::getpid()).has_value());
    EXPECT_EQ(processStartTime(::getpid()), processStartTime(::getpid()));
    // 1,073,741,823 lies above the highest process id Linux hands out, so no live process can have
    // it.
    EXPECT_FALSE(processStartTime(0x3fffffff).has_value());
}

} // namespace
} // namespace loftsound
