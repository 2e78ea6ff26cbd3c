// The live interface list, read inside a private network namespace that the test fills with veth
// links: the real getifaddrs and /proc/net/route, without touching the machine's own network.
#include "LoftsoundCore/Network/NetInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace loftsound;

namespace {

constexpr int cannotIsolate = 77;

// Runs `body` in a child process inside a new network namespace (a new user namespace too when
// this process may not make one alone) and returns what it wrote, or absent when no namespace can
// be made here.
std::optional<std::string> inPrivateNetwork(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            ::_exit(cannotIsolate);
        const std::string out = body();
        const ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannotIsolate) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

} // namespace

TEST(NetInfoNamespace, ListsOnlyUsableAddressesOfTheLiveSystem) {
    const auto result = inPrivateNetwork([] {
        const char* setup = "set -e; exec >/dev/null 2>&1\n"
                            "ip link set lo up\n"
                            // a LAN link with two addresses and a link-local one
                            "ip link add eth7 type veth peer name veth7\n"
                            "ip addr add 192.168.50.9/24 dev eth7\n"
                            "ip addr add 192.168.50.10/24 dev eth7\n"
                            "ip addr add 169.254.3.3/16 dev eth7\n"
                            "ip link set eth7 up; ip link set veth7 up\n"
                            // the peer end is named like a container link: filtered
                            "ip addr add 10.77.0.1/8 dev veth7\n"
                            // an interface that is down
                            "ip link add wlan9 type veth peer name wlan9p\n"
                            "ip addr add 10.0.0.5/8 dev wlan9\n"
                            // a second LAN that carries the default route
                            "ip link add lan1 type veth peer name lan1p\n"
                            "ip addr add 172.16.5.5/16 dev lan1\n"
                            "ip link set lan1 up; ip link set lan1p up\n"
                            "ip route add default via 172.16.0.1 dev lan1\n";
        if (std::system(setup) != 0) return std::string("setup failed");
        std::string out;
        for (const auto& a : NetInfo::localAddresses())
            out += a.interface + " " + a.ip + "/" + std::to_string(a.prefixLength) + "\n";
        out += "preferred " + NetInfo::preferredInterface().value_or("none") + "\n";
        return out;
    });
    if (!result) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*result, "eth7 192.168.50.10/24\n"
                       "eth7 192.168.50.9/24\n"
                       "lan1 172.16.5.5/16\n"
                       "preferred lan1\n");
}

TEST(NetInfoNamespace, OnlyLoopbackGivesAnEmptyList) {
    const auto result = inPrivateNetwork([] {
        if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return std::string("setup failed");
        return std::to_string(NetInfo::localAddresses().size()) + " " +
               NetInfo::preferredInterface().value_or("none");
    });
    if (!result) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*result, "0 none");
}
