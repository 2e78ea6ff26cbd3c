/*
 * Turns the raw bytes of an HTTP connection into parsed requests and answers questions about their
 * headers and query. `take` works on a buffer that grows between calls: `readHead` looks for the
 * blank line that ends the head, repairs the text and passes it to `contentLength` and `parse`,
 * then `take` waits for the body and removes the whole request from the buffer. The caller keeps
 * `scanned` between calls so that bytes already searched are not searched again. The remaining
 * methods read only the stored target and headers, whose names `parse` has put in lower case.
 */
#include "LoftsoundCore/Wire/HTTPRequest.h"

#include "LoftsoundPlatform/Log.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace loftsound {

namespace {

constexpr std::string_view terminator = "\r\n\r\n";
constexpr std::string_view subprotocol = "loftsound.v1";

// Returns at least one piece, even for empty text, which is why `parse` may use `lines.front()`
// unchecked. The pieces are views, so the text must outlive them.
std::vector<std::string_view> splitCRLF(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// Empty pieces vanish: "a,,b" gives "a" and "b", and a text of separators alone gives nothing. The
// pieces point into `text`.
std::vector<std::string_view> splitDropEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// White space in the wider sense, for the comma-separated subprotocol list.
std::string_view trimWhitespace(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// untouched.
std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%41b" to "Ab" and leaves '+' as it is. One bad or cut-off escape, such as "%4" at the
// end, fails the whole text rather than being kept literally.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

// The head as text: valid UTF-8 is kept, every byte of an invalid sequence becomes U+FFFD, so
// that header values are always well-formed text for whatever later writes them out.
std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = at(i);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        size_t length = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        uint32_t codePoint = length == 1   ? c
                             : length == 2 ? (c & 0x1F)
                             : length == 3 ? (c & 0x0F)
                                           : (c & 0x07);
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (at(i + k) & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (at(i + k) & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. Anything
        // below it is an overlong form, so C0 80 (code point 0 in two bytes) is rejected, as are
        // surrogates and values above 0x10FFFF.
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && length > 1)
            valid = codePoint >= smallest[length] && codePoint <= 0x10FFFF &&
                    !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Advances one byte only, so that a valid character right after a broken lead byte is
            // still recognised. C0 80 therefore becomes two replacement characters.
            ++i;
        }
    }
    return out;
}

// The views point into the request's header map, so they hold only while the request lives and
// that header is unchanged.
std::vector<std::string_view> subprotocolPieces(const HTTPRequest& request) {
    std::vector<std::string_view> pieces;
    const auto it = request.headers.find("sec-websocket-protocol");
    if (it == request.headers.end()) return pieces;
    for (auto piece : splitDropEmpty(it->second, ','))
        pieces.push_back(trimWhitespace(piece));
    return pieces;
}

} // namespace

// Needs a method and a target on the first line; a missing HTTP version is accepted. Header lines
// without a colon are skipped, and a repeated name keeps its last value.
std::optional<HTTPRequest> HTTPRequest::parse(std::string_view head, std::vector<uint8_t> body) {
    const auto lines = splitCRLF(head);
    const auto tokens = splitDropEmpty(lines.front(), ' ');
    if (tokens.size() < 2) return std::nullopt;
    HTTPRequest request;
    request.method = std::string(tokens[0]);
    request.target = std::string(tokens[1]);
    const auto pathPieces = splitDropEmpty(request.target, '?');
    // "/a?b=1" gives the path "/a". It is not percent-decoded, and a target of "?" alone gives
    // "/".
    request.path = pathPieces.empty() ? "/" : std::string(pathPieces.front());
    for (size_t i = 1; i < lines.size(); ++i) {
        // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value.
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        request.headers[lowerCased(lines[i].substr(0, colon))] =
            std::string(trim(lines[i].substr(colon + 1)));
    }
    request.body = std::move(body);
    return request;
}

// Tells an absent length (0, no body) from an unreadable one (no value, which makes `readHead`
// drop the connection's input).
std::optional<int64_t> HTTPRequest::contentLength(std::string_view head) {
    for (auto line : splitCRLF(head)) {
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = line.substr(0, colon);
        const auto value = line.substr(colon + 1);
        if (name.empty() || value.empty()) continue;
        if (lowerCased(trim(name)) != "content-length") continue;
        auto digits = trimWhitespace(value);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t length = 0;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        // The digits must fill the whole value: "12x", "-5" and a number too large for int64_t all
        // fail. A returned length is thus never negative, which the cast to size_t in `take`
        // relies on.
        if (digits.empty() || digits.front() == '-' || result.ec != std::errc() ||
            result.ptr != digits.data() + digits.size())
            return std::nullopt;
        return length;
    }
    return 0;
}

// Matches the start of the raw head, so a query after the path does not change the limit. `take`
// compares strictly: a body of exactly the limit is accepted.
int64_t HTTPRequest::bodyLimit(std::string_view head) {
    if (head.starts_with("POST /gala/photo")) return 6291456;
    if (head.starts_with("POST /gala/answer")) return 65536;
    return 4096;
}

// Consumes nothing: on success `headBytes` tells the caller how far the head reaches, terminator
// included. `scanned` counts from `offset`, not from the start of `whole`.
HTTPHeadResult HTTPRequest::readHead(std::string_view whole, size_t offset, size_t& scanned) {
    const std::string_view input = whole.substr(std::min(offset, whole.size()));
    // A head may not be longer than maxHeadBytes, whatever the read sizes were: only the first
    // maxHeadBytes + 4 bytes can hold its terminator.
    const size_t searchEnd = std::min(input.size(), maxHeadBytes + terminator.size());
    if (scanned > input.size()) scanned = 0; // the buffer was consumed elsewhere meanwhile
    // Steps back three bytes, since the terminator may straddle two reads: with 100 bytes scanned
    // the search resumes at 97 and still finds one that began there.
    const size_t from = scanned >= terminator.size() - 1 ? scanned - (terminator.size() - 1) : 0;
    const size_t end =
        from < searchEnd ? input.substr(0, searchEnd).find(terminator, from) : std::string_view::npos;
    if (end == std::string_view::npos) {
        if (input.size() > maxHeadBytes) return {HTTPHeadResult::Status::drop, std::nullopt, 0, 0};
        scanned = input.size();
        return {HTTPHeadResult::Status::needMore, std::nullopt, 0, 0};
    }
    scanned = 0;
    // Both the length and the request are read from the repaired text, but `headBytes` comes from
    // `end` in the raw input: a repaired byte grows to three, so the text's own size would not
    // match the buffer.
    const std::string text = repairedUTF8(input.substr(0, end));
    const auto length = contentLength(text);
    auto request = parse(text, {});
    if (!length || !request) return {HTTPHeadResult::Status::drop, std::nullopt, 0, 0};
    return {HTTPHeadResult::Status::head, std::move(request), end + terminator.size(), *length};
}

// Call again with the same buffer and `scanned` after each read until the status is no longer
// `needMore`. Only a finished request removes bytes from `inbound`.
HTTPReadResult HTTPRequest::take(std::vector<uint8_t>& inbound, size_t& scanned) {
    const std::string_view input(reinterpret_cast<const char*>(inbound.data()), inbound.size());
    size_t headScanned = scanned;
    HTTPHeadResult head = readHead(input, 0, headScanned);
    switch (head.status) {
    case HTTPHeadResult::Status::needMore:
        scanned = headScanned;
        return {HTTPReadResult::Status::needMore, std::nullopt};
    case HTTPHeadResult::Status::drop:
        return {HTTPReadResult::Status::drop, std::nullopt};
    case HTTPHeadResult::Status::head:
        break;
    }
    // The terminator is found again at once while the body is awaited.
    scanned = head.headBytes - terminator.size();
    // Checked before the body is awaited, so an oversized request is dropped on its head alone
    // instead of filling the buffer first.
    if (bodyLimit(input.substr(0, head.headBytes)) < head.contentLength)
        return {HTTPReadResult::Status::drop, std::nullopt};
    // With a head of 100 bytes and a length of 20, the request is complete at 120 bytes; bytes
    // beyond that stay in the buffer for the next call.
    const size_t total = head.headBytes + size_t(head.contentLength);
    if (inbound.size() < total) return {HTTPReadResult::Status::needMore, std::nullopt};
    head.request->body.assign(inbound.begin() + ptrdiff_t(head.headBytes),
                              inbound.begin() + ptrdiff_t(total));
    // Invalidates `input`, which points into this buffer. The request is unaffected because it
    // holds its own copies.
    inbound.erase(inbound.begin(), inbound.begin() + ptrdiff_t(total));
    scanned = 0;
    return {HTTPReadResult::Status::request, std::move(head.request)};
}

// The name must already be in lower case, as `parse` stores it; "Upgrade" would find nothing.
std::optional<std::string> HTTPRequest::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

bool HTTPRequest::isWebSocketUpgrade() const {
    const auto upgrade = header("upgrade");
    return upgrade && lowerCased(*upgrade) == "websocket";
}

// An exact, case-sensitive match against one whole piece of the list.
bool HTTPRequest::offersSubprotocol() const {
    const auto pieces = subprotocolPieces(*this);
    return std::find(pieces.begin(), pieces.end(), subprotocol) != pieces.end();
}

// The `auth` query value wins. Otherwise the first offered subprotocol other than our own is taken
// as the credential: "loftsound.v1, abc" gives "loftsound_auth=abc".
std::optional<std::string> HTTPRequest::appCredentialCookie() const {
    if (const auto auth = queryValue("auth")) return "loftsound_auth=" + *auth;
    for (auto piece : subprotocolPieces(*this))
        if (piece != subprotocol) return "loftsound_auth=" + std::string(piece);
    return std::nullopt;
}

// The first item of the name counts: "?a=1&a=2" gives "1", and "?a=" gives an empty string rather
// than no value. Names and values are compared and returned decoded.
std::optional<std::string> HTTPRequest::queryValue(std::string_view name) const {
    std::string_view query(target);
    const size_t question = query.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    query.remove_prefix(question + 1);
    if (const size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    std::optional<std::string> found;
    for (auto item : splitDropEmpty(query, '&')) {
        const size_t equals = item.find('=');
        const auto itemName = percentDecoded(item.substr(0, equals));
        if (!itemName) return std::nullopt; // a malformed escape makes the whole target unreadable
        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            value = percentDecoded(item.substr(equals + 1));
            if (!value) return std::nullopt;
        }
        // The loop goes on after a match, because a malformed escape in a later item must still
        // void the result: "?a=1&b=%zz" gives nothing for "a".
        if (!found.has_value() && *itemName == name) {
            if (!value) return std::nullopt; // the first item of that name has no value
            found = std::move(value);
        }
    }
    return found;
}

// Uses the path rather than the target, so that for "/x?auth=abc" the query with its credential
// stays out of the log line.
std::string HTTPRequest::logDescription() const {
    return Log::escape(method, 16) + " " + Log::escape(path, 200);
}

} // namespace loftsound
