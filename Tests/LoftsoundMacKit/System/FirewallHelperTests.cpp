/*
 * Checks the child-process runner first and then the firewall logic built around command-line
 * tools, with small shell scripts in place of firewall-cmd, ufw and pkexec. A table of canned
 * answers pins down how their output becomes permitted, blocked or unknown. The fixture tests then
 * follow preauthorize and permit up to pkexec, and in one case on through the real helper script
 * to the fake front-ends. Scripts append their arguments to files, so a test can tell what was run
 * and also that nothing was. The last test starts the helper directly with arguments it must
 * refuse.
 */
#include "LoftsoundMacKit/System/FirewallHelper.h"

#include "LoftsoundMacKit/System/ChildProcess.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace loftsound {
namespace {

using test::FakeTools;
using State = FirewallHelper::State;

// The fake answers and the expected log texts spell out these two numbers, so a change here has to
// be made there as well.
const std::vector<uint16_t> ports{7788, 7789};

// firewall-cmd answering for each port: "yes" (exit 0) or "no" (exit 1).
std::string firewalld(const std::string& for7788, const std::string& for7789) {
    // Word and exit status agree, as they do in firewall-cmd: firewalld("yes", "no") prints yes
    // with 0 for 7788 and no with 1 for 7789. A call whose first argument is neither query falls
    // through to the error and status 2.
    auto answer = [](const std::string& word) {
        return "echo " + word + "; exit " + (word == "yes" ? "0" : "1");
    };
    return "case \"$1\" in --query-port=7788/tcp) " + answer(for7788) + ";; --query-port=7789/tcp) " +
           answer(for7789) + ";; esac; echo 'Error: INVALID_ARG' >&2; exit 2";
}

// `rules` is shell code, not plain text: callers pass echo commands that run after the table
// header. Any subcommand other than status ends with 2.
std::string ufwStatus(const std::string& rules) {
    return "[ \"$1\" = status ] || exit 2\necho 'Status: active'\necho\necho 'To Action From'\necho '-- "
           "------ "
           "----'\n" +
           rules;
}

// Far longer than the 200 and 400 ms limits used below, so a tool with this body ends only by
// being stopped.
const char* hang = "/bin/sleep 60";

TEST(ChildProcess, ReadsBothPipesAndEndsAHangingTool) {
    FakeTools tools;
    // 200 KiB on each pipe: more than a pipe holds, so a runner reading one pipe only would stall.
    tools.tool("talker", "i=0; while [ $i -lt 3200 ]; do printf '%064d\\n' 0; printf '%064d\\n' 1 >&2; "
                         "i=$((i+1)); done; echo 'last words' >&2; exit 3");
    const auto talked = runChild({"talker"}, std::chrono::seconds(60), 1024 * 1024);
    EXPECT_TRUE(talked.started);
    EXPECT_EQ(talked.exitStatus, 3);
    // Each line is 64 digits and a line feed, so 3200 lines give 208,000 bytes, below the 1 MiB
    // passed to runChild. A smaller size would mean lost output.
    EXPECT_EQ(talked.out.size(), 3200u * 65);
    EXPECT_EQ(talked.lastMessageLine(), "last words");

    // A tool that keeps its pipes open, and one that closes them and lingers: both are ended.
    tools.tool("hang", hang);
    // Both pipes reach end of file at once while the process lives on. A runner that applied its
    // time limit only to reading would then wait the full minute for the exit.
    tools.tool("linger", "exec >/dev/null 2>&1; /bin/sleep 60");
    for (const char* name : {"hang", "linger"}) {
        const auto outcome = runChild({name}, std::chrono::milliseconds(200));
        EXPECT_TRUE(outcome.timedOut) << name;
        EXPECT_FALSE(outcome.exitStatus) << name;
    }
    // Descriptors of the application (a listening socket, say) stay behind.
    const int inherited = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC
    tools.tool("fds", "[ -e /proc/$$/fd/" + std::to_string(inherited) + " ] && echo leaked || echo closed");
    EXPECT_EQ(runChild({"fds"}, std::chrono::seconds(20)).out, "closed\n");
    ::close(inherited);

    const auto missing = runChild({"no-such-tool"}, std::chrono::seconds(5));
    // A tool that cannot be started is reported apart from one that ran and failed: `started` is
    // false and the errno value is kept.
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.startError, ENOENT);
}

TEST(FirewallHelper, StateFromFirewalldThenUfw) {
    // An empty `firewallCmd` or `ufw` stands for a tool that is not installed, and an empty
    // `ufwSettings` for a settings file that does not exist.
    struct Row {
        const char* why;
        std::string firewallCmd, ufw, ufwSettings;
        State expected;
    };
    const std::string notRunning = "echo 'FirewallD is not running' >&2; exit 252";
    // The (v6) line repeats a port in another form and must not upset the reading of the two plain
    // rules.
    const std::string allowBoth = "echo '7788/tcp ALLOW Anywhere'\necho '7789/tcp ALLOW Anywhere'\n"
                                  "echo '7788/tcp (v6) ALLOW Anywhere (v6)'";
    // Unknown is kept apart from permitted: a hanging firewall-cmd gives unknown, while a missing
    // one with the same absent ufw gives permitted. Exit status 0 is not enough either, since the
    // reply must be a recognised word. For ufw, a rule without a protocol counts for TCP, and an
    // ALLOW after a DENY for the same port does not lift it. 77880 must not pass for 7788. When
    // ufw demands root, its settings file can prove that it is off, but with ENABLED=yes the rules
    // remain unread, hence unknown.
    const Row rows[] = {
        {"firewalld opens both ports", firewalld("yes", "yes"), "", "", State::permitted},
        {"firewalld blocks the HTTPS port", firewalld("yes", "no"), "", "", State::blocked},
        {"firewalld answers in another form", "echo 'Error: ACCESS_DENIED'; exit 0", "", "", State::unknown},
        {"firewalld hangs", hang, "", "", State::unknown},
        {"firewalld installed but stopped, no ufw", notRunning, "", "", State::permitted},
        {"no firewall front-end at all", "", "", "", State::permitted},
        {"ufw inactive", notRunning, "echo 'Status: inactive'", "", State::permitted},
        {"ufw allows both ports", "", ufwStatus(allowBoth), "", State::permitted},
        {"ufw allows one port only", "", ufwStatus("echo '7788/tcp ALLOW Anywhere'"), "", State::blocked},
        {"ufw denies a port", "",
         ufwStatus("echo '7788 ALLOW Anywhere'\necho '7789/tcp DENY Anywhere'\necho '7789 ALLOW Anywhere'"),
         "", State::blocked},
        {"ufw rule for another port that begins alike", "",
         ufwStatus("echo '77880/tcp ALLOW Anywhere'\necho '7789/tcp ALLOW Anywhere'"), "", State::blocked},
        {"ufw needs root, settings say disabled", "", "echo 'ERROR: You need to be root' >&2; exit 1",
         "ENABLED=no\n", State::permitted},
        {"ufw needs root, settings say enabled", "", "echo 'ERROR: You need to be root' >&2; exit 1",
         "ENABLED=yes\n", State::unknown},
        {"ufw answers garbage", "", "echo 'Statut : actif'", "", State::unknown},
        {"ufw hangs", "", hang, "", State::unknown},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so the scripts and settings of one row do not carry over to the
        // next.
        FakeTools tools;
        tools.tool("firewall-cmd", row.firewallCmd);
        tools.tool("ufw", row.ufw);
        FirewallHelper::Environment environment;
        environment.timeout = std::chrono::milliseconds(400);
        environment.ufwSettings = tools.root() / "ufw.conf";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // currentState looks for it.
        if (!row.ufwSettings.empty()) std::ofstream(environment.ufwSettings) << row.ufwSettings;
        const size_t from = test::logLineCount();
        EXPECT_EQ(FirewallHelper::currentState(ports, environment), row.expected) << row.why;
        if (row.firewallCmd.empty() && row.ufw.empty()) {
            EXPECT_TRUE(test::containsLine(test::logLinesSince(from),
                                           "firewall: no firewall front-end (firewalld or ufw) is active"));
        }
    }
}

class FirewallPermit : public ::testing::Test {
protected:
    FirewallHelper::Environment environment() {
        FirewallHelper::Environment environment;
        environment.timeout = std::chrono::milliseconds(400);
        environment.ufwSettings = tools.root() / "ufw.conf";
        environment.permitHelper = test::helperPath(SystemHelpers::firewallPermit);
        environment.toMain = main.poster();
        return environment;
    }
    // pkexec that records that it ran, then answers with `body`.
    void pkexec(const std::string& body) {
        // Appends, so one log covers several runs within a test. The arguments are written before
        // `body` runs, because `body` may exit.
        tools.tool("pkexec", "echo \"$@\" >> '" + (tools.root() / "pkexec.log").string() + "'\n" + body);
    }
    bool pkexecRan() const { return std::filesystem::exists(tools.root() / "pkexec.log"); }

    FakeTools tools;
    test::MainQueue main;
};

TEST_F(FirewallPermit, DismissedDialogIsAFailureWithItsNumberInTheLog) {
    tools.tool("firewall-cmd", firewalld("no", "no"));
    pkexec("echo 'Error executing command as another user: Request dismissed' >&2; exit 126");
    const size_t from = test::logLineCount();
    bool finished = false;
    // The completion callback carries no result and has to come after a refusal too, so the
    // outcome can be read only from the log.
    FirewallHelper::preauthorize(ports, environment(), [&] { finished = true; });
    ASSERT_TRUE(main.runUntil([&] { return finished; }));
    const auto lines = test::logLinesSince(from);
    EXPECT_TRUE(test::containsLine(lines, "firewall state for TCP ports 7788, 7789: blocked"));
    EXPECT_TRUE(test::containsLine(lines, "firewall: requesting permit for TCP ports 7788, 7789"));
    EXPECT_TRUE(test::containsLine(
        lines, "firewall: permit failed (126): Error executing command as another user: Request dismissed"));
    EXPECT_TRUE(test::containsLine(lines, "firewall pre-authorization failed: firewall permit failed"));
    // Comparing the whole file also proves that pkexec ran once: a second prompt would have added
    // a second line.
    EXPECT_EQ(test::readFile(tools.root() / "pkexec.log"),
              "--disable-internal-agent " + test::helperPath(SystemHelpers::firewallPermit) + " 7788 7789\n");
}

TEST_F(FirewallPermit, NoPromptWhenPermittedOrWhenNoOneCanAnswer) {
    pkexec("exit 0");
    for (const bool permitted : {true, false}) {
        // The first pass has both ports open and may ask, but has no need to. The second has 7788
        // closed and may not ask. Each pass thus has a different reason for leaving pkexec alone.
        tools.tool("firewall-cmd", permitted ? firewalld("yes", "yes") : firewalld("no", "yes"));
        auto env = environment();
        env.mayAskForPermit = permitted; // blocked, but no dialog possible
        const size_t from = test::logLineCount();
        bool finished = false;
        FirewallHelper::preauthorize(ports, env, [&] { finished = true; });
        ASSERT_TRUE(main.runUntil([&] { return finished; }));
        const auto lines = test::logLinesSince(from);
        EXPECT_TRUE(test::containsLine(lines, std::string("firewall state for TCP ports 7788, 7789: ") +
                                                  (permitted ? "permitted" : "blocked")));
        // Being blocked with no way to ask is an expected state, so it is logged without an ERROR
        // line.
        EXPECT_FALSE(test::hasError(lines));
    }
    EXPECT_FALSE(pkexecRan());
}

// pkexec stand-in that runs the helper directly (unprivileged, with the fakes first on PATH).
TEST_F(FirewallPermit, HelperOpensOnlyTheGivenPortsInTheActiveFrontEnd) {
    const auto calls = (tools.root() / "calls.log").string();
    // The shift drops the option that comes before the helper's path. The fakes come first on
    // PATH, so the helper finds them instead of the system's own tools.
    tools.tool("pkexec", "shift; PATH=\"" + tools.bin().string() + ":/usr/bin:/bin\" exec \"$@\"");
    // The --state query is answered without being recorded, so the log holds only the calls that
    // change something.
    tools.tool("firewall-cmd", "[ \"$1\" = --state ] && { echo running; exit 0; }; echo \"$@\" >> '" + calls +
                                   "'; echo success");
    tools.tool("ufw", "echo \"ufw $*\" >> '" + calls + "'");
    std::optional<std::optional<std::string>> result;
    FirewallHelper::permit(ports, environment(), [&](const auto& failure) { result = failure; });
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    // Each port is added twice because --add-port alone changes only the running configuration,
    // and with --permanent only the stored one. No line starts with ufw, so the second front-end
    // was left alone.
    EXPECT_EQ(test::readFile(calls), "--add-port=7788/tcp\n--permanent --add-port=7788/tcp\n"
                                     "--add-port=7789/tcp\n--permanent --add-port=7789/tcp\n");

    // firewalld stopped: ufw gets the rules.
    std::filesystem::remove(calls);
    tools.tool("firewall-cmd", "echo 'FirewallD is not running' >&2; exit 252");
    // Without the reset, the wait below would end at once on the result of the first permit.
    result.reset();
    FirewallHelper::permit({7788}, environment(), [&](const auto& failure) { result = failure; });
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(test::readFile(calls), "ufw allow 7788/tcp\n");
}

TEST(FirewallPermitHelper, RefusesWhatIsNotOneOfOurPorts) {
    FakeTools tools;
    const auto calls = (tools.root() / "calls.log").string();
    // Both fakes record every call, so a missing log at the end shows that the helper refused
    // before it touched either front-end.
    tools.tool("firewall-cmd", "echo \"$@\" >> '" + calls + "'");
    tools.tool("ufw", "echo \"$@\" >> '" + calls + "'");
    // 65536 is one above the highest port, and the twenty-digit number does not fit in 64 bits.
    // "7788 7789" is a single argument with a blank in it, not two ports. In the row with
    // --permanent the first argument is a good port, so all arguments must be checked before the
    // first one is acted on.
    const std::vector<std::vector<std::string>> refused = {
        {},     // no port
        {"80"}, // the standard ports serve other programs too
        {"443"},
        {"1023"},
        {"0"},
        {"65536"},
        {"99999999999999999999"},
        {"7788/tcp"}, // the protocol is the helper's to add
        {"07788"},
        {"-1"},
        {"7788 7789"},
        {""},
        {"7788", "--permanent"},
        {"1024", "1025", "1026", "1027", "1028"}, // at most four
    };
    for (const auto& ports : refused) {
        std::vector<std::string> argv{"/usr/bin/env", "PATH=" + tools.bin().string() + ":/usr/bin:/bin",
                                      "/bin/sh", test::helperPath(SystemHelpers::firewallPermit)};
        argv.insert(argv.end(), ports.begin(), ports.end());
        const auto outcome = runChild(argv, std::chrono::seconds(20));
        // front() on an empty vector is undefined, so the row without arguments gets a label of
        // its own.
        EXPECT_EQ(outcome.exitStatus, 2) << (ports.empty() ? "(none)" : ports.front());
    }
    EXPECT_FALSE(std::filesystem::exists(calls));
}

} // namespace
} // namespace loftsound
