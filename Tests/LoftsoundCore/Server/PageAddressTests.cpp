/*
 * Checks with one table how PageAddress combines a Host value, a scheme and a target into an
 * absolute address, and which inputs it refuses by returning no address.
 */
#include "LoftsoundCore/Server/PageAddress.h"

#include <gtest/gtest.h>

namespace loftsound {
namespace {

TEST(PageAddressTests, BuildsTheAddressOfTheTargetOnThisHost) {
    const PageAddress standard{std::nullopt, std::nullopt};
    const PageAddress explicitPorts{7788, 7789};
    struct Case {
        const char* why;
        // Refers to one of the two objects above, which must outlive the table.
        const PageAddress& ports;
        std::optional<std::string> host;
        bool https;
        const char* target;
        std::optional<std::string> expected;
    };
    // The first five rows yield an address; the rest must be refused outright, not repaired. A
    // missing Host is no error and becomes localhost.
    const Case cases[] = {
        {"port of the Host dropped, 443 up", standard, "mac.local:80", true, "/?p=1&x=2",
         "https://mac.local/?p=1&x=2"},
        {"443 down: explicit HTTPS port", explicitPorts, "mac.local:80", true, "/",
         "https://mac.local:7789/"},
        {"plain scheme with its port", explicitPorts, "192.168.1.5", false, "/a",
         "http://192.168.1.5:7788/a"},
        {"no Host", standard, std::nullopt, true, "/", "https://localhost/"},
        {"IPv6 literal stays bracketed", standard, "[fe80::1]:80", true, "/", "https://[fe80::1]/"},
        {"header injection in Host", standard, "mac.local\r\nSet-Cookie: x=1", true, "/", std::nullopt},
        {"user info in Host", standard, "evil.example@mac.local", true, "/", std::nullopt},
        {"path in Host", standard, "evil.example/x", true, "/", std::nullopt},
        {"port not a number", standard, "mac.local:80x", true, "/", std::nullopt},
        {"port out of range", standard, "mac.local:70000", true, "/", std::nullopt},
        {"unclosed bracket", standard, "[fe80::1", true, "/", std::nullopt},
        {"control character in target", standard, "mac.local", true, "/\r\nx", std::nullopt},
        {"target without leading slash", standard, "mac.local", true, "x", std::nullopt},
    };
    // A mismatch prints the row's reason, and the remaining rows still run.
    for (const Case& c : cases)
        EXPECT_EQ(c.ports.url(c.host, c.https, c.target), c.expected) << c.why;
}

} // namespace
} // namespace loftsound
