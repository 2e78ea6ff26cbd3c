#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// One parsed request of the server's small HTTP/1.1 dialect. Made once, never changed.
struct HTTPRequest {
    std::string method;                         // first token of the request line, case kept
    std::string target;                         // second token, as sent
    std::string path;                           // first non-empty piece of target cut at "?", else "/"
    std::map<std::string, std::string> headers; // lower-cased name (not trimmed) -> trimmed value; last wins
    std::vector<uint8_t> body;

    static constexpr size_t maxHeadBytes = 65536;

    // Parses a head (without its CR LF CR LF); none when the request line has fewer than two tokens.
    static std::optional<HTTPRequest> parse(std::string_view head, std::vector<uint8_t> body);

    // The announced body length: 0 without a Content-Length line; none when the first such line's
    // value is not a decimal number that fits (negative, letters, out of range): such a request is
    // dropped, so a bad length never reaches a length computation or leaves a body behind.
    static std::optional<int64_t> contentLength(std::string_view head);

    // The largest body accepted for a head, by how the head begins.
    static int64_t bodyLimit(std::string_view head);

    // Looks for a complete head in `input` from `offset` on. `scanned` is how far (from `offset`) a
    // previous call already searched, so the search never restarts on every read. A found head
    // comes back parsed (without its body) with its size and announced body length; `drop` for a
    // head above maxHeadBytes, a bad Content-Length or an unreadable request line.
    static struct HTTPHeadResult readHead(std::string_view input, size_t offset, size_t& scanned);

    // Takes at most one request off the front of `inbound`. `scanned` is how far a previous call
    // already searched for the end of the head (kept per connection, reset when a request is
    // taken), so the search never restarts from the front on every read.
    static struct HTTPReadResult take(std::vector<uint8_t>& inbound, size_t& scanned);

    std::optional<std::string> header(const std::string& lowerCaseName) const;
    std::optional<std::string> cookie() const { return header("cookie"); }
    bool isWebSocketUpgrade() const;
    bool offersSubprotocol() const;
    // The app credential presented without a cookie, as a cookie header "loftsound_auth=...".
    std::optional<std::string> appCredentialCookie() const;
    // The first query item `name` of target, percent-decoded ("+" stays "+"); none when the target
    // has no query, no such item, the item has no "=", or an escape is malformed.
    std::optional<std::string> queryValue(std::string_view name) const;

    // Method and path made safe for a log line (control characters escaped, length capped).
    std::string logDescription() const;
};

// One step of reading a request head off a connection's input.
struct HTTPHeadResult {
    enum class Status { needMore, head, drop };
    Status status = Status::needMore;
    std::optional<HTTPRequest> request; // set for `head`, with an empty body
    size_t headBytes = 0;               // the head with its terminator
    int64_t contentLength = 0;          // announced body length
};

// One step of reading requests off a connection's input.
struct HTTPReadResult {
    enum class Status { needMore, request, drop };
    Status status = Status::needMore;
    std::optional<HTTPRequest> request; // set for `request`
};

} // namespace loftsound
