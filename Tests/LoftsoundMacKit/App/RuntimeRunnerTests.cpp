/*
 * Runs a background runner and the whole application shell against a real engine on local ports,
 * and checks the order of steps, the log lines and the state left behind. In the runner cases,
 * completions are posted to a queue that the test thread pumps by hand, while follow-ups and
 * completions write to one shared event list whose length tells the test when to go on. The shell
 * cases pump Qt's event loop instead and follow progress through launch hooks, log lines or
 * printed text. A case is skipped when it cannot enter a private network namespace, so its fixed
 * ports are only bound inside one.
 */
#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/App/ForcedExit.h"
#include "LoftsoundMacKit/App/RuntimeRunner.h"
#include "LoftsoundCore/Runtime/EngineClient.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Security/TempFolder.h"
#include "AppTestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <atomic>
#include <condition_variable>
#include <deque>

namespace loftsound {
namespace {

using namespace std::chrono_literals;
using test::EngineClient;

// Base for the ports in use: HTTPS takes the next number, and cases that need another address add
// 10 or 20, so the pairs 17788/17789, 17798/17799 and 17808/17809 never overlap.
constexpr uint16_t port = 17788;

// Stands in for the main thread: posted completions run on the test's thread, in order.
class MainLoop {
public:
    // The returned function keeps a pointer to this loop, so the loop must outlive whatever holds
    // the poster. It may be called from any thread.
    RuntimeRunner::MainPoster poster() {
        return [this](RuntimeRunner::Task task) {
            {
                std::lock_guard guard(lock_);
                tasks_.push_back(std::move(task));
            }
            wake_.notify_all();
        };
    }
    // Runs posted tasks on the calling thread until done() holds; tasks still queued at that point
    // stay queued. done() is called with lock_ held, so it must not post to this loop. The
    // deadline limits the wait for a task, not the time a task takes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::unique_lock guard(lock_);
        while (!done()) {
            // The condition is looked at again after a task has run, or once more when the wait
            // runs out. An event recorded directly on another thread does not wake the loop by
            // itself.
            if (tasks_.empty() && !wake_.wait_until(guard, end, [&] { return !tasks_.empty(); }))
                return done();
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs without the lock: one that posts again through poster() would
            // otherwise lock a mutex its own thread already holds.
            guard.unlock();
            task();
            guard.lock();
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<RuntimeRunner::Task> tasks_;
};

// What happened, from any thread, in order.
class Events {
public:
    void add(std::string event) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can walk the list while other threads
    // still add to it.
    std::vector<std::string> all() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    size_t size() const { return all().size(); }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

// With no standard ports and an empty address list, results do not depend on the interfaces of the
// machine running the tests.
Runtime::Environment loopbackEnvironment() {
    Runtime::Environment environment;
    environment.standardHTTPPort.reset();
    environment.standardHTTPSPort.reset();
    environment.localAddresses = [] { return std::vector<LocalAddress>{}; };
    return environment;
}

// One argument moves both ports: 17798 for HTTP gives 17799 for HTTPS. The cast narrows the int
// sum back to 16 bits.
Runtime::Options testOptions(uint16_t http = port) {
    Runtime::Options options;
    options.httpPort = http;
    options.httpsPort = uint16_t(http + 1);
    options.captureSource = CaptureSource::testTone();
    options.announcesOnNetwork = false;
    options.openAccess = true;
    options.disableTLS = true;
    return options;
}

// Matches the starts as a subsequence in one pass: other lines may stand between them, and one
// line satisfies at most one start. For starts a, b the lines a, x, b move next to 1, 1, 2 and
// pass, while b, a stops at 1 and fails.
bool appearsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
    size_t next = 0;
    for (const auto& line : lines)
        if (next < starts.size() && test::messageOf(line).rfind(starts[next], 0) == 0) ++next;
    return next == starts.size();
}

// Each case runs in its own process, inside a network namespace of its own.
class RunnerTest : public ::testing::Test {
protected:
    // After a skip here GoogleTest does not run the test body, so the cases can use runtime and
    // runner without a null check.
    void SetUp() override {
        if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
        runtime = std::make_shared<Runtime>(folder.path(), loopbackEnvironment());
        runner = std::make_unique<RuntimeRunner>(runtime, loop.poster());
    }
    // Turns a completion into one event, such as "start: ok" or "start: " followed by the failure
    // text, so order and result can be checked in a single list.
    RuntimeRunner::Completion record(const std::string& name) {
        return [this, name](const std::optional<std::string>& failure) {
            events.add(name + ": " + failure.value_or("ok"));
        };
    }
    RuntimeRunner::Task recordTask(const std::string& name) {
        return [this, name] { events.add(name); };
    }

    // The order of these members matters. They are destroyed in reverse, so the runner and then
    // the runtime go first, while the events, the loop and the folder that their callbacks and
    // files use still exist.
    TempFolder folder;
    MainLoop loop;
    Events events;
    std::shared_ptr<Runtime> runtime;
    std::unique_ptr<RuntimeRunner> runner;
};

TEST_F(RunnerTest, JobsRunInOrderWithTheirLines) {
    // Taken before the first job, so the log check sees only the lines of this run.
    const size_t before = test::logLineCount();
    Runtime::Options options = testOptions();
    options.enablePhoneMic = true;
    runner->start(options, false, recordTask("after starting"), record("start"));
    options.httpPort = 1; // the start took its own copy
    runner->stop(recordTask("stopped"));
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"after starting", "start: ok", "stopped"}));
    EXPECT_FALSE(runtime->isRunning());
    const auto lines = test::logLinesSince(before);
    EXPECT_TRUE(appearsInOrder(lines, {"runtime started: source=testTone phoneMic=true", "runtime stopped"}));
}

TEST_F(RunnerTest, StartWhileRunningStillReportsAndRunsTheFollowUp) {
    runner->start(testOptions(), false, recordTask("after 1"), record("start 1"));
    // A start with false as its second argument leaves a running engine alone: it still reports
    // ok, but the checks below expect port 17788 to stay open and 17798 to stay closed.
    runner->start(testOptions(port + 10), false, recordTask("after 2"), record("start 2"));
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 4; }));
    // Follow-ups run on the runner's queue and completions on the main thread: each keeps its own
    // order, and each start's follow-up comes before its completion.
    const auto all = events.all();
    // Position of an event, or all.size() when it is missing, so a missing event counts as coming
    // after every recorded one.
    const auto at = [&](const std::string& event) {
        return std::find(all.begin(), all.end(), event) - all.begin();
    };
    EXPECT_LT(at("after 1"), at("after 2"));
    EXPECT_LT(at("start 1: ok"), at("start 2: ok"));
    EXPECT_LT(at("after 1"), at("start 1: ok"));
    EXPECT_LT(at("after 2"), at("start 2: ok"));
    // Four events have the indexes 0 to 3, so a distance of 3 puts "after 1" first and "start 2:
    // ok" last.
    EXPECT_EQ(at("start 2: ok") - at("after 1"), 3) << "all four happened";
    EXPECT_EQ(runtime->httpPort(), port) << "the running engine keeps its record";
    EXPECT_TRUE(EngineClient::canConnect(port));
    EXPECT_FALSE(EngineClient::canConnect(port + 10));
}

TEST_F(RunnerTest, RestartOnATakenPortFailsAndLeavesTheEngineStopped) {
    runner->start(testOptions(), false, nullptr, record("start"));
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 1; }));
    // Another program holds the new port.
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY off, the one IPv6 socket also takes the port for IPv4, so the engine finds
    // it in use for both families.
    int off = 0;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed sin6_addr is the wildcard address, so the holder takes port 17808 on every
    // interface.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port + 20);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    const size_t before = test::logLineCount();
    runner->start(testOptions(port + 20), true, recordTask("after restart"), record("restart"));
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 2; }));
    // Index 1 has to be the completion. If the follow-up also ran for a failed start, "after
    // restart" would be recorded first and the next check would fail.
    const std::string restart = events.all()[1];
    EXPECT_EQ(restart.rfind("restart: Failed to start: ", 0), 0u) << restart;
    EXPECT_FALSE(runtime->isRunning());
    // The failed restart has already given up the old port as well; the previous engine is not
    // brought back.
    EXPECT_FALSE(EngineClient::canConnect(port));
    const auto lines = test::logLinesSince(before);
    ASSERT_FALSE(lines.empty());
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return test::messageOf(line).rfind("runtime start failed: ", 0) == 0;
    });
    ASSERT_NE(failed, lines.end());
    EXPECT_NE(failed->find("[ERROR]"), std::string::npos);
    // The log and the completion must carry the same reason, so the text after "runtime start
    // failed: " is put behind the completion's own prefix and compared whole.
    EXPECT_EQ("restart: Failed to start: " +
                  test::messageOf(*failed).substr(std::string("runtime start failed: ").size()),
              restart);
    ::close(holder);
}

// The quit path waits behind a start in progress, so a stop never overtakes a start.
TEST_F(RunnerTest, StopAndWaitWaitsBehindAStart) {
    // The follow-up sleeps on the runner's queue, which keeps the start job busy while stopAndWait
    // is called. Nothing pumps the main loop here, so stopAndWait has to finish without help from
    // a posted task.
    runner->start(
        testOptions(), false, [] { std::this_thread::sleep_for(300ms); }, nullptr);
    EXPECT_TRUE(runner->stopAndWait(30s));
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_FALSE(EngineClient::canConnect(port));
}

// The seams in launch order, as later parts of the shell see them.
class RecordingSeams : public LaunchSeams {
public:
    void openEventStore(AppShell& shell) override { step("event store", shell); }
    void preauthorizeFirewall(AppShell& shell) override { step("firewall", shell); }
    void buildInterface(AppShell& shell) override { step("interface", shell); }
    // Comes with every tick, so it is counted apart; as an event it would upset the exact list of
    // five launch steps.
    void refresh(AppShell&) override { ++refreshes; }
    void engineStarted(AppShell& shell) override { step("engine started", shell); }
    void engineStartFinished(AppShell& shell, const std::optional<std::string>& failure) override {
        step("start finished: " + failure.value_or("ok"), shell);
    }

    // A hook called before the shell has both runtime and runner gets a marked name, which then
    // fails the comparison with the expected list.
    void step(const std::string& name, AppShell& shell) {
        events.add(name + (shell.runtime() && shell.runner() ? "" : " (no runtime)"));
    }
    Events events;
    std::atomic<int> refreshes{0};
};

// Polls instead of waiting for a wake-up, and returns false at the deadline. With a condition that
// never holds it serves as a pause during which timers keep firing. The short sleep keeps the loop
// from spinning, since processEvents returns at once when nothing is pending.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return test::messageOf(line).rfind(prefix, 0) == 0;
    }));
}

// The whole launch and quit in this process: the steps in order, the statistics line only while
// someone listens, the engine stopped at quit and every thread of the run gone afterwards.
TEST(AppShellLaunch, LaunchTicksAndQuit) {
    if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
    TempFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::mkdir((folder / "run").c_str(), 0700);
    // QCoreApplication keeps using argc and argv, so both must live as long as app does.
    int argc = 1;
    char name[] = "AppShellLaunch";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Counted once app exists, so threads that Qt may start along with it belong to the baseline.
    const int threadsBefore = test::threadCount();

    AppShell::Config config;
    config.edition = Edition::gala;
    config.supportDirectory = folder / "support";
    config.environment = loopbackEnvironment();
    config.resourceFolders = {LOFTSOUND_SOURCE_DIR};
    // Replaces the whole set of options, so nothing the shell chose beforehand reaches the engine.
    config.adjustOptions = [](Runtime::Options& options) { options = testOptions(); };
    config.registry = InstanceRegistry(folder / "run" / "instances");
    config.refreshInterval = 100ms;
    config.statsInterval = 200ms;
    auto seams = std::make_shared<RecordingSeams>();
    const size_t before = test::logLineCount();
    ForcedExit forcedExit;
    {
        AppShell shell(config, seams);
        ASSERT_TRUE(shell.launch());
        ASSERT_TRUE(processEventsUntil([&] { return seams->events.size() == 5; }));
        EXPECT_EQ(seams->events.all(), (std::vector<std::string>{"event store", "firewall", "interface",
                                                                 "engine started", "start finished: ok"}));
        EXPECT_EQ(std::string(std::getenv("LOFTSOUND_WEB_DIR")), std::string(LOFTSOUND_SOURCE_DIR) + "/Web");
        EXPECT_EQ(config.registry.entries().size(), 1u) << "this instance is registered";

        // No one listens: no statistics line through several ticks.
        processEventsUntil([] { return false; }, 700ms);
        EXPECT_EQ(countLines(test::logLinesSince(before), "[stats]"), 0u);
        // 700 ms at a 100 ms interval allows about seven ticks; asking for three leaves room for a
        // slow machine.
        EXPECT_GE(seams->refreshes.load(), 3);
        {
            // The listener goes out of scope at the end of this block, before the quit begins.
            EngineClient listener(port);
            ASSERT_TRUE(listener.upgrade("/"));
            EXPECT_TRUE(processEventsUntil([&] {
                return countLines(test::logLinesSince(before), "[stats] clients=1 bg=0 talk=0") > 0;
            }));
        }
        shell.prepareToQuit(forcedExit);
        EXPECT_FALSE(shell.runtime()->isRunning());
        EXPECT_TRUE(config.registry.entries().empty());
    }
    // Called after the block has destroyed the shell, so its teardown is over by then.
    forcedExit.disarm();

    const auto lines = test::logLinesSince(before);
    EXPECT_TRUE(appearsInOrder(
        lines, {"launching — pid ", "logs: ", "LOFTSOUND_WEB_DIR=", "Runtime constructed, support dir ",
                "runtime started: source=testTone phoneMic=false", "listening: open http://",
                "[stats] clients=1", "terminating", "runtime stopped"}));
    EXPECT_EQ(countLines(lines, "shutdown took over 3 s"), 0u);
    // Polled, because threads may take a moment to disappear, and compared with <= because a
    // baseline thread may have ended too.
    EXPECT_TRUE(test::eventually([&] { return test::threadCount() <= threadsBefore; }))
        << test::threadCount() << " threads, " << threadsBefore << " before the launch";
}

// Without a display: the pairing block with the numeric address, printed again when the code
// (and the link's token with it) changes, as at every rotation.
TEST(AppShellLaunch, HeadlessPrintsThePairingBlockAgainWithEachNewCode) {
    if (!test::enterPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
    TempFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    int argc = 1;
    char name[] = "AppShellHeadless";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    // Declared outside the shell's block because the shell writes through a pointer to it.
    std::ostringstream out;
    AppShell::Config config;
    config.headless = true;
    config.pairingOutput = &out;
    config.supportDirectory = folder / "support";
    config.environment = loopbackEnvironment();
    // The address list is only read, never used to send anything.
    config.environment.localAddresses = [] {
        return std::vector<LocalAddress>{{"lan0", "lan0", "192.168.77.1", 24}};
    };
    config.adjustOptions = [](Runtime::Options& options) {
        options = testOptions();
        options.openAccess = false;
    };
    config.registry = InstanceRegistry(folder / "instances");
    config.refreshInterval = 100ms;
    ForcedExit forcedExit;
    {
        AppShell shell(config, std::make_shared<LaunchSeams>());
        ASSERT_TRUE(shell.launch());
        ASSERT_TRUE(processEventsUntil([&] { return out.str().find("pairing code") != std::string::npos; }));
        // Refers into the runtime held by the shell, so it is used only inside this block.
        PairingStore& pairing = shell.runtime()->pairing();
        const std::string first = out.str();
        EXPECT_NE(
            first.find("  http://192.168.77.1:" + std::to_string(port) + "/?p=" + pairing.currentLinkToken()),
            std::string::npos)
            << first;
        EXPECT_NE(first.find("pairing code " + pairing.currentCode().code), std::string::npos);

        // A few ticks with the same code: nothing more.
        processEventsUntil([] { return false; }, 400ms);
        EXPECT_EQ(out.str(), first);

        const auto renewed = pairing.renewCode();
        ASSERT_TRUE(processEventsUntil([&] { return out.str().size() > first.size(); }));
        // Only the text added since the first block, so the old code and link cannot satisfy the
        // checks below.
        const std::string again = out.str().substr(first.size());
        EXPECT_NE(again.find("pairing code " + renewed.code), std::string::npos) << again;
        EXPECT_NE(again.find("/?p=" + pairing.currentLinkToken()), std::string::npos) << again;
        shell.prepareToQuit(forcedExit);
    }
    forcedExit.disarm();
}

} // namespace
} // namespace loftsound
