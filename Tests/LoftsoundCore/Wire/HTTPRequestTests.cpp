/*
 * Exercises request reading from both ends. Reader feeds bytes in pieces to HTTPRequest::take,
 * which answers needMore, request or drop and removes a finished request from the front of the
 * buffer. The later tests mostly give a head straight to HTTPRequest::parse and look at its lines,
 * paths, query values and credentials. The buffer and the scan position must live on between
 * feeds, because take continues from them.
 */
#include "LoftsoundCore/Wire/HTTPRequest.h"

#include <gtest/gtest.h>

using namespace loftsound;
using Status = HTTPReadResult::Status;

namespace {

// Plays the part of a connection's receive side. One Reader is one byte stream, so a test that
// needs a fresh start makes a new one.
struct Reader {
    std::vector<uint8_t> inbound;
    size_t scanned = 0;
    HTTPReadResult feed(std::string_view more) {
        inbound.insert(inbound.end(), more.begin(), more.end());
        return HTTPRequest::take(inbound, scanned);
    }
};
} // namespace

TEST(HTTPRequestReader, HeadLimit) {
    Reader waiting;
    EXPECT_EQ(waiting.feed(std::string(65536, 'a')).status, Status::needMore) << "65536 bytes still wait";
    EXPECT_EQ(waiting.feed("b").status, Status::drop) << "one byte more drops";

    Reader exact;
    // "GET /" is 5 bytes, so 5 + 65531 makes a head of exactly 65536. The target is one slash plus
    // 65531 letters, hence 65532 below.
    EXPECT_EQ(exact.feed("GET /" + std::string(65531, 'a')).status, Status::needMore);
    // The terminator brings the buffer to 65540 bytes, yet the request is accepted: the limit
    // counts the head without its closing blank line.
    const auto result = exact.feed("\r\n\r\n");
    ASSERT_EQ(result.status, Status::request) << "a head of exactly 65536 bytes is read";
    EXPECT_EQ(result.request->target.size(), 65532u);

    // The same too-long head is dropped whether it arrives at once or in pieces.
    Reader atOnce;
    EXPECT_EQ(atOnce.feed("GET /" + std::string(65532, 'a') + "\r\n\r\n").status, Status::drop);
}

TEST(HTTPRequestReader, BodyLimitsAndContentLength) {
    struct Case {
        const char* why;
        std::string request;
        Status status;
        size_t bodySize;
    };
    // The declared length and the real body size are separate arguments, so a case can announce
    // one size and send another.
    const auto post = [](const std::string& path, const std::string& length, size_t bodySize) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" +
               std::string(bodySize, 'b');
    };
    // Limits depend on method and path: 65537 bytes are too many for /gala/answer, while
    // /gala/photo takes 100000 even with a query. The lower-case "post" case sends no body at all
    // and still expects drop instead of needMore, so the declared 5000 alone must decide. The
    // twenty nines exceed the largest 64-bit value, and must be refused, not wrapped. With two
    // length lines, 1 then 2, the body is "a" and "b" stays in the buffer.
    const Case cases[] = {
        {"answer at its limit", post("/gala/answer", "65536", 65536), Status::request, 65536},
        {"answer above its limit", post("/gala/answer", "65537", 65537), Status::drop, 0},
        {"photo with a query gets 6 MiB", post("/gala/photo?x=1", "100000", 100000), Status::request, 100000},
        {"lower-case method gets the default limit",
         "post /gala/photo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", Status::drop, 0},
        {"pair at 4097 bytes", post("/pair", "4097", 4097), Status::drop, 0},
        {"pair at 4096 bytes", post("/pair", "4096", 4096), Status::request, 4096},
        {"plus sign accepted", post("/pair", "+3", 3), Status::request, 3},
        {"blanks around the value", "POST /p\r\ncontent-LENGTH :  2 \r\n\r\nab", Status::request, 2},
        {"letters are dropped", post("/pair", "abc", 3), Status::drop, 0},
        {"negative is dropped", post("/pair", "-5", 0), Status::drop, 0},
        {"minus zero is dropped", post("/pair", "-0", 0), Status::drop, 0},
        {"trailing garbage is dropped", post("/pair", "5x", 5), Status::drop, 0},
        {"out of range is dropped", post("/pair", "99999999999999999999", 0), Status::drop, 0},
        {"empty value counts as no length", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", Status::request, 0},
        {"the first length line decides", "POST /p\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         Status::request, 1},
        {"request line with one token", "GET\r\nHost: x\r\n\r\n", Status::drop, 0},
    };
    for (const auto& c : cases) {
        Reader reader;
        const auto result = reader.feed(c.request);
        EXPECT_EQ(result.status, c.status) << c.why;
        // A dropped result carries no request to look at, so the body size is compared only after
        // success.
        if (result.status == Status::request) {
            EXPECT_EQ(result.request->body.size(), c.bodySize) << c.why;
        }
    }
}

TEST(HTTPRequestReader, WaitsForTheBodyAndKeepsWhatFollows) {
    Reader reader;
    EXPECT_EQ(reader.feed("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd").status, Status::needMore);
    // The head with its blank line takes 18 + 20 + 2 = 40 bytes, and "abcd" makes 44. A partial
    // body must leave all of them in place for the next call.
    EXPECT_EQ(reader.inbound.size(), 44u) << "nothing consumed while the body is incomplete";
    // Six bytes complete the body of 10. The other nine belong to the next request and must
    // survive, since a client may send requests back to back.
    const auto result = reader.feed("efghijGET /next");
    ASSERT_EQ(result.status, Status::request);
    EXPECT_EQ(std::string(result.request->body.begin(), result.request->body.end()), "abcdefghij");
    EXPECT_EQ(std::string(reader.inbound.begin(), reader.inbound.end()), "GET /next");
    EXPECT_EQ(reader.feed(" HTTP/1.1\r\n\r\n").request->path, "/next");

    // Input consumed by someone else (an upgrade taking the rest) does not hide the next head.
    EXPECT_EQ(reader.feed("GET /partial" + std::string(100, 'x')).status, Status::needMore);
    // The buffer held 112 bytes and is emptied without resetting scanned. The new request has only
    // 14, so take must cope with a remembered position beyond the end of the buffer.
    reader.inbound.clear();
    EXPECT_EQ(reader.feed("GET /again\r\n\r\n").request->path, "/again");
}

TEST(HTTPRequestReader, FindsTheTerminatorAcrossReadsOfAnySize) {
    const std::string request =
        "GET /a?b=c HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(3000, 'v') + "\r\n\r\n";
    // Size 1 spreads the four terminator bytes over four reads, and 2, 3 and 5 split the input at
    // other places. 4096 exceeds the 3042 bytes of the request, which then arrives in one read.
    for (size_t chunk : {1u, 2u, 3u, 5u, 4096u}) {
        Reader reader;
        std::optional<HTTPRequest> got;
        for (size_t at = 0; at < request.size(); at += chunk) {
            const auto result = reader.feed(std::string_view(request).substr(at, chunk));
            if (result.status == Status::request) got = result.request;
            ASSERT_NE(result.status, Status::drop);
        }
        ASSERT_TRUE(got) << chunk;
        EXPECT_EQ(got->headers.at("x-long").size(), 3000u);
        // The position is unsigned, so this demands exactly 0: a leftover offset would skip the
        // start of the next request.
        EXPECT_LE(reader.scanned, 0u);
    }
}

TEST(HTTPRequest, ParsesLinesHeadersAndPaths) {
    // One head gathers the odd forms: two blanks after the method, upper-case names, a repeated
    // name, a line without a colon that is skipped, and a header after an empty line that is still
    // read. Names are looked up in lower case.
    const auto request =
        HTTPRequest::parse("GET  /info?x=1 HTTP/1.1\r\nHost : example\r\nUPGRADE: WebSocket\r\n"
                           "X-A: one\r\nx-a:  two \t\r\nno colon here\r\n\r\nX-Lone: a\rb\nc",
                           {});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->target, "/info?x=1");
    EXPECT_EQ(request->path, "/info");
    EXPECT_EQ(request->headers.count("host "), 1u) << "names keep their trailing blank";
    EXPECT_EQ(request->headers.at("host "), "example");
    EXPECT_EQ(request->headers.at("x-a"), "two") << "the last line of a name wins";
    EXPECT_EQ(request->headers.at("x-lone"), "a\rb\nc") << "a lone CR or LF does not end a line";
    EXPECT_TRUE(request->isWebSocketUpgrade());

    // The path is the first non-empty piece between question marks, or "/" if there is none. So
    // "?a" gives "a" without a slash.
    const std::pair<const char*, const char*> paths[] = {{"?a", "a"}, {"??", "/"}, {"/", "/"}, {"/p?", "/p"}};
    for (const auto& [target, path] : paths)
        EXPECT_EQ(HTTPRequest::parse(std::string("GET ") + target, {})->path, path) << target;
    EXPECT_FALSE(HTTPRequest::parse("GET", {}));
    EXPECT_FALSE(HTTPRequest::parse("", {}));
    EXPECT_TRUE(HTTPRequest::parse("GET /", {})) << "the version may be missing";
}

TEST(HTTPRequest, QueryValuesAndCredentials) {
    struct Case {
        const char* target;
        const char* name;
        std::optional<std::string> value;
    };
    // Here the first of two equal names wins, unlike headers, where the last does. A name without
    // "=" has no value, but "auth=" has an empty one. Broken percent escapes give no value, and a
    // plus sign stays a plus sign.
    const Case cases[] = {
        {"/ws?auth=a%2Eb", "auth", "a.b"},
        {"/ws?auth=a+b", "auth", "a+b"},
        {"/ws?x=1&auth=first&auth=second", "auth", "first"},
        {"/ws?auth", "auth", std::nullopt},
        {"/ws?auth=", "auth", ""},
        {"/ws", "auth", std::nullopt},
        {"/ws?other=1", "auth", std::nullopt},
        {"/ws?auth=%zz", "auth", std::nullopt},
        {"/ws?auth=x%2", "auth", std::nullopt},
        {"/ws?a%20b=c", "a b", "c"},
        {"/ws?auth=x#frag", "auth", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPRequest::parse(std::string("GET ") + c.target, {})->queryValue(c.name), c.value)
            << c.target;

    // Both sources are present: the query's a.b is taken over the protocol list's tok, and the
    // result has the form of a cookie pair.
    auto request = *HTTPRequest::parse("GET /ws?auth=a%2Eb\r\nSec-WebSocket-Protocol: loftsound.v1, tok", {});
    EXPECT_EQ(request.appCredentialCookie(), "loftsound_auth=a.b");
    EXPECT_TRUE(request.offersSubprotocol());
    // Without a query value the credential comes from the protocol list, where empty entries and
    // surrounding blanks are ignored.
    request = *HTTPRequest::parse("GET /ws\r\nSec-WebSocket-Protocol: ,loftsound.v1 ,, tok ", {});
    EXPECT_EQ(request.appCredentialCookie(), "loftsound_auth=tok");
    EXPECT_TRUE(request.offersSubprotocol());
    request = *HTTPRequest::parse("GET /ws\r\nSec-WebSocket-Protocol: loftsound.v2", {});
    EXPECT_FALSE(request.offersSubprotocol());
    // A Cookie header is reported by cookie() alone and does not count as an app credential.
    request = *HTTPRequest::parse("GET /ws\r\nCookie: a=b", {});
    EXPECT_FALSE(request.appCredentialCookie());
    EXPECT_EQ(request.cookie(), "a=b");
}

TEST(HTTPRequest, LogDescriptionEscapesPeerText) {
    // The target is 507 bytes long and holds a terminal escape, so the log line must both replace
    // the control character and shorten the text.
    const auto request = *HTTPRequest::parse("GET /a\x1b[31m" + std::string(500, 'x'), {});
    const auto line = request.logDescription();
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_LT(line.size(), 260u);
}

TEST(HTTPRequestReader, InvalidUTF8InTheHeadBecomesReplacementCharacters) {
    Reader reader;
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one. The lone C3 before the line end is a cut-off sequence; it becomes one replacement
    // character and must not swallow the CR.
    const auto result = reader.feed("GET /caf\xC3\xA9 HTTP/1.1\r\nX-Name: a\xFF"
                                    "b\xC3\r\n\r\n");
    ASSERT_EQ(result.status, Status::request);
    EXPECT_EQ(result.request->path, "/caf\xC3\xA9");
    EXPECT_EQ(result.request->headers.at("x-name"), "a\xEF\xBF\xBD"
                                                    "b\xEF\xBF\xBD");
}
