#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

class Connection;

// The server's plain HTTP answers: every one carries "Cache-Control: no-store" and the
// cross-origin isolation headers and closes the connection.
namespace HTTPResponse {

// "Set-Cookie: loftsound_auth=...; ..." CR LF, or "" when there is no value.
std::string authCookieLine(const std::optional<std::string>& value);
std::string tlsMarkerCookieLine();

struct Options {
    std::string contentType;
    std::string status = "200 OK";        // code and reason phrase
    std::optional<std::string> setCookie; // authentication cookie value to set
    bool crossOrigin = false;
    bool isTLS = false; // the connection's: TLS marker on HTML pages
    // "Retry-After" in seconds (readable by cross-origin pages too).
    std::optional<int> retryAfterSeconds;
};

// One complete response. An absent body becomes "500 Internal Server Error" with the 16 bytes
// "missing resource" (the content type stays).
std::vector<uint8_t> build(const std::optional<std::vector<uint8_t>>& body, const Options& options);

// A 303 to `location`; no body, no cross-origin headers, no TLS marker.
std::vector<uint8_t> redirect(const std::string& location, const std::optional<std::string>& setCookie);

// Sends `bytes` as one message; once the send is done (or failed), `afterSend` runs on the
// connection's network thread: the server hops to its queue there and removes the client, which
// is what closes the connection.
void sendAndClose(const std::shared_ptr<Connection>& connection, std::vector<uint8_t> bytes,
                  std::function<void()> afterSend);

} // namespace HTTPResponse
} // namespace loftsound
