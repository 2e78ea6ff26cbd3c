#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loftsound {

// The absolute address of a page on this computer, as a redirect's Location names it.
struct PageAddress {
    // The ports that links carry: absent when the standard port (80 or 443) is served.
    std::optional<uint16_t> httpPort;
    std::optional<uint16_t> httpsPort;

    // scheme + "://" + host of the Host header (its port dropped; "localhost" when absent or
    // empty) + the port of the scheme + `target` as sent. Both come from the peer and end up in a
    // response header, so a Host that is not a plain host name, IPv4 or bracketed IPv6 literal
    // with an optional numeric port, or a target that does not begin with "/" or holds control
    // characters, gives no address at all.
    std::optional<std::string> url(const std::optional<std::string>& hostHeader, bool https,
                                   std::string_view target) const;

    // The host name of a Host header value: its port dropped, an IPv6 literal without brackets;
    // absent when the value is malformed, "localhost" when it is empty.
    static std::optional<std::string> hostName(std::string_view hostHeader);
};

} // namespace loftsound
