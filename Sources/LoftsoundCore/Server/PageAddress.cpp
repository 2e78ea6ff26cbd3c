/*
 * Builds an absolute URL from a request's Host value and target, or gives nothing when either is
 * malformed. hostName checks the value and strips port and brackets; url then puts brackets back
 * where needed and appends its own configured port, so the port the peer sent is checked but never
 * used.
 */
#include "LoftsoundCore/Server/PageAddress.h"

#include <cctype>

namespace loftsound {

namespace {

// The length check comes first so that the conversion cannot go out of range: "65535" passes,
// while "65536", "123456" and an empty text fail.
bool isDigits(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::stoul(std::string(text)) <= 65535;
}

bool isRegularNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isIPv6LiteralCharacter(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

} // namespace

std::optional<std::string> PageAddress::hostName(std::string_view host) {
    if (host.empty()) return std::string("localhost");
    std::string_view name;
    std::string_view rest;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
        if (name.empty() || name.find(':') == std::string_view::npos) return std::nullopt;
        for (char c : name)
            if (!isIPv6LiteralCharacter(c)) return std::nullopt;
    } else {
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        // substr throws when it starts at npos, hence the test. An IPv6 address without brackets
        // fails further down: "fe80::1" splits into "fe80" and "::1", whose part after the first
        // colon is not a number.
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
        if (name.empty()) return std::nullopt;
        for (char c : name)
            if (!isRegularNameCharacter(c)) return std::nullopt;
    }
    if (!rest.empty() && (rest.front() != ':' || !isDigits(rest.substr(1)))) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> PageAddress::url(const std::optional<std::string>& hostHeader, bool https,
                                            std::string_view target) const {
    if (target.empty() || target.front() != '/') return std::nullopt;
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        // Refusing CR and LF keeps the target from ending the header line early. Without the
        // unsigned cast, bytes from 0x80 up could compare as negative and be refused too.
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    }
    std::optional<std::string> host = hostName(hostHeader.value_or(""));
    if (!host) return std::nullopt;
    if (host->find(':') != std::string::npos) host = "[" + *host + "]";
    const std::optional<uint16_t>& port = https ? httpsPort : httpPort;
    std::string result = https ? "https://" : "http://";
    result += *host;
    if (port) result += ":" + std::to_string(*port);
    result += target;
    return result;
}

} // namespace loftsound
