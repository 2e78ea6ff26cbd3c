#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace loftsound::test {

// Moves this process into a network namespace of its own with only `lo`, up: the engine's server
// listens on every interface, which a test must not do in the machine's own namespace.
inline bool enterPrivateNetwork() {
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        return up;
    }();
    return entered;
}

} // namespace loftsound::test
