/*
 * Compares complete responses byte for byte, so a header that moves, vanishes or appears
 * unexpectedly fails the test. HTTPResponse::build is run over combinations of options with one
 * fixed body, then without a body. HTTPResponse::redirect and authCookieLine are checked apart,
 * since a redirect has its own, shorter set of headers. The helpers only convert between text and
 * bytes.
 */
#include "LoftsoundCore/Wire/HTTPResponse.h"

#include <gtest/gtest.h>

using namespace loftsound;

namespace {
std::string text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}
// HttpOnly keeps this cookie from page scripts. The marker below lacks it, so scripts can read
// that one.
constexpr const char* authLine =
    "Set-Cookie: loftsound_auth=tok; Max-Age=34560000; Path=/; HttpOnly; SameSite=Lax\r\n";
constexpr const char* tlsLine = "Set-Cookie: loftsound_tls=1; Max-Age=34560000; Path=/; SameSite=Lax\r\n";
} // namespace

TEST(HTTPResponse, HeaderOrderCookiesAndCrossOrigin) {
    struct Case {
        const char* why;
        // Filled by position: content type, status, auth token, cross-origin flag, TLS flag, retry
        // seconds. Swapping the two flags would still compile but change what a case tests.
        HTTPResponse::Options options;
        // The lines that vary, in the order they are sent between the resource policy and
        // "Connection: close".
        std::string cookiesAndOrigin;
        const char* resourcePolicy;
    };
    // The marker needs both TLS and an HTML type: the script case sets the TLS flag and still gets
    // none. Retry-After is exposed only when cross-origin, because browsers hide that header from
    // other origins' scripts unless it is listed.
    const Case cases[] = {
        {"HTML over TLS gets the marker after the auth cookie",
         {"text/html; charset=utf-8", "200 OK", "tok", false, true, std::nullopt},
         std::string(authLine) + tlsLine,
         "same-origin"},
        {"HTML over plain HTTP has no marker",
         {"text/html; charset=utf-8", "200 OK", "tok", false, false, std::nullopt},
         authLine,
         "same-origin"},
        {"a script never has the marker",
         {"application/javascript; charset=utf-8", "200 OK", std::nullopt, false, true, std::nullopt},
         "",
         "same-origin"},
        {"marker without an auth cookie",
         {"text/html", "200 OK", std::nullopt, false, true, std::nullopt},
         tlsLine,
         "same-origin"},
        {"cross-origin",
         {"application/json", "200 OK", std::nullopt, true, false, std::nullopt},
         "Access-Control-Allow-Origin: *\r\n",
         "cross-origin"},
        {"a retry time, readable by pages of other origins",
         {"application/json", "200 OK", std::nullopt, true, false, 2},
         "Access-Control-Allow-Origin: *\r\nRetry-After: 2\r\nAccess-Control-Expose-Headers: Retry-After\r\n",
         "cross-origin"},
        {"a retry time for the same origin",
         {"application/json", "200 OK", std::nullopt, false, false, 30},
         "Retry-After: 30\r\n",
         "same-origin"},
    };
    for (const auto& c : cases) {
        const auto response = text(HTTPResponse::build(bytes("hello"), c.options));
        const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: " + c.options.contentType +
                                     "\r\nContent-Length: 5\r\nCache-Control: no-store\r\n"
                                     "Cross-Origin-Opener-Policy: same-origin\r\n"
                                     "Cross-Origin-Embedder-Policy: require-corp\r\n"
                                     "Cross-Origin-Resource-Policy: " +
                                     c.resourcePolicy + "\r\n" + c.cookiesAndOrigin +
                                     "Connection: close\r\n\r\nhello";
        EXPECT_EQ(response, expected) << c.why;
    }
}

TEST(HTTPResponse, MissingBodyBecomesA500) {
    // No body overrides the given "200 OK" but keeps the content type. The length 16 is that of
    // the substitute text "missing resource".
    const auto response = text(HTTPResponse::build(
        std::nullopt, {"application/x-x509-ca-cert", "200 OK", std::nullopt, false, false, std::nullopt}));
    EXPECT_TRUE(response.starts_with(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/x-x509-ca-cert\r\n"
        "Content-Length: 16\r\n"));
    EXPECT_TRUE(response.ends_with("\r\n\r\nmissing resource"));
}

TEST(HTTPResponse, Redirect) {
    EXPECT_EQ(text(HTTPResponse::redirect("/x", std::nullopt)),
              "HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n");
    // With a token the cookie line goes in just before "Connection: close"; the rest matches the
    // case without one.
    EXPECT_EQ(
        text(HTTPResponse::redirect("/", "tok")),
        std::string(
            "HTTP/1.1 303 See Other\r\nLocation: /\r\nContent-Length: 0\r\nCache-Control: no-store\r\n") +
            authLine + "Connection: close\r\n\r\n");
    // No token gives an empty string, not a blank line, which would end the headers early if it
    // were added to them.
    EXPECT_EQ(HTTPResponse::authCookieLine(std::nullopt), "");
}
