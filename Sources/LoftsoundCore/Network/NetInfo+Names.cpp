/*
 * Reads the computer's names and its default-route interface from two system text files and the
 * kernel's host name. The parsing functions work on text alone, and thin wrappers read the file
 * and pass its contents on. A file that cannot be opened is no error: the computer name falls back
 * to the host name, and the preferred interface is simply absent. Nothing is cached between calls.
 */
#include "LoftsoundCore/Network/NetInfo.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace loftsound::NetInfo {

namespace {

constexpr const char* machineInfoPath = "/etc/machine-info";
constexpr const char* routeTablePath = "/proc/net/route";

// Streams to the end instead of asking for a size first, because files under /proc report a size
// of zero. An empty file gives an empty string; only a failed open gives nullopt.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The result points into the argument's characters, so it must not outlive them. Stripping the
// carriage return lets lines with CRLF endings parse too.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One value of an environment-style file: bare, 'single quoted' (literal) or "double quoted"
// (backslash escapes the next character).
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    std::string result;
    bool quoted = !value.empty() && value.front() == '"';
    if (quoted) value.remove_prefix(1);
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            result += value[++i];
        } else if (c == '"' && quoted) {
            // Whatever follows the closing quote is dropped, so "Den" # upstairs yields Den.
            break;
        } else {
            result += c;
        }
    }
    return result;
}

std::optional<std::string> hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the zero at the end survives even if a cut-off
    // name comes back unterminated.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

} // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfoText) {
    std::optional<std::string> result;
    std::istringstream lines{std::string(machineInfoText)};
    for (std::string line; std::getline(lines, line);) {
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || trim(text.substr(0, equals)) != "PRETTY_HOSTNAME") continue;
        std::string value = unquote(trim(text.substr(equals + 1)));
        // An empty assignment also clears an earlier value, which sends computerName to the host
        // name.
        result = value.empty() ? std::nullopt : std::optional(std::move(value)); // the last one wins
    }
    return result;
}

std::optional<std::string> computerName(const std::string& machineInfo) {
    if (const auto text = readFile(machineInfo))
        if (auto pretty = prettyHostName(*text)) return pretty;
    return hostName();
}

std::optional<std::string> computerName() {
    return computerName(machineInfoPath);
}

std::optional<std::string> bonjourHostName() {
    auto name = hostName();
    if (name && name->ends_with(".local")) return name;
    return std::nullopt;
}

std::optional<std::string> defaultRouteInterface(std::string_view routeTable) {
    constexpr unsigned long routeUp = 0x1; // RTF_UP
    std::optional<std::string> best;
    long bestMetric = LONG_MAX;
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask))
            continue;
        try {
            if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
            if ((std::stoul(flags, nullptr, 16) & routeUp) == 0) continue;
            const long m = std::stol(metric);
            // Strictly less, so the earlier row stays on a tie: metrics 600, 100, 100 pick the
            // second row.
            if (m < bestMetric) {
                bestMetric = m;
                best = name;
            }
        } catch (const std::exception&) {
            continue; // a line we cannot read names no usable route
        }
    }
    return best;
}

std::optional<std::string> preferredInterface() {
    const auto table = readFile(routeTablePath);
    if (!table) return std::nullopt;
    return defaultRouteInterface(*table);
}

} // namespace loftsound::NetInfo
