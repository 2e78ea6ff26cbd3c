/*
 * Checks each route's answer by feeding request text to the server through the fixture's
 * connections and comparing the status line, headers, body and log lines. The peer address is a
 * plain argument here, so requests can come from addresses other than loopback. Access starts
 * closed: a test opens it, presents a credential or link token, or expects the pairing page.
 * Pairing state is shared between the fixture and the server, which lets a test read the current
 * code or count devices directly while it sends requests.
 */
#include "ServerFixture.h"

#include "LoftsoundCore/Server/WebAssets.h"

#include <nlohmann/json.hpp>

namespace loftsound::test {
namespace {

using Routes = ServerFixture;

TEST_F(Routes, HealthAnswersEveryoneForAnyMethod) {
    for (const std::string method : {"GET", "POST", "DELETE"}) {
        const std::string response = exchange(method + " /health HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK") << method;
        // The HTTPS port is reported even though "tls" is false, so a client has to look at both.
        EXPECT_EQ(body(response),
                  R"({"httpsPort":7789,"listeners":0,"ok":true,"sampleRate":48000,"tls":false})");
        EXPECT_TRUE(hasHeader(response, "Cross-Origin-Resource-Policy: same-origin"));
    }
}

TEST_F(Routes, GateAnswersStrangersWithThePairingPage) {
    struct Case {
        std::string request;
        bool crossOrigin;
    };
    // Only /info carries the cross-origin header on a refusal. Without it a browser would hide the
    // 401 from a page of another origin, which could not tell that pairing is needed.
    const Case cases[] = {
        {get("/"), false},           {get("/info"), true}, // the pages ask from other origins
        {get("/pair"), false},                             // only a POST submits a code
        {get("/stream.aac"), false}, {get("/gala.json"), false},
    };
    for (const Case& c : cases) {
        const std::string response = exchange(c.request);
        EXPECT_EQ(statusLine(response), "HTTP/1.1 401 Unauthorized") << c.request;
        EXPECT_EQ(body(response), "<html>pair</html>");
        EXPECT_TRUE(hasHeader(response, "Content-Type: text/html; charset=utf-8"));
        // Compared with the flag instead of merely expected, so the header must also be absent
        // where crossOrigin is false.
        EXPECT_EQ(hasHeader(response, "Access-Control-Allow-Origin: *"), c.crossOrigin) << c.request;
    }
    EXPECT_TRUE(logged("::ffff:192.168.1.20  GET /info -> pairing required"));
}

TEST_F(Routes, ClientLogIsAnsweredAlwaysButLoggedOnlyForPairedPages) {
    EXPECT_EQ(statusLine(exchange(post("/client-log", "boom"))), "HTTP/1.1 204 No Content");
    // The answer is the same 204 for strangers, but their text must not reach the log.
    EXPECT_TRUE(logs().empty());
    pairing_->setOpenAccess(true);
    EXPECT_EQ(statusLine(exchange(post("/client-log", "boom\n"))), "HTTP/1.1 204 No Content");
    // The line break comes out as the four characters \x0a, so a page's report cannot spread over
    // several log lines.
    EXPECT_TRUE(logged("page error from ::ffff:192.168.1.20: boom\\x0a"));
}

TEST_F(Routes, PairSubmission) {
    const std::string code = pairing_->currentCode().code;
    const std::string wrong = code == "000000" ? "111111" : "000000";

    // Valid JSON with a code of the wrong type is treated like text that is no JSON at all: 400,
    // not a wrong code.
    std::string response = exchange(post("/pair", R"({"code":12})"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body(response), R"({"ok":false,"reason":"bad request"})");
    // Lets a page from another origin read the reason for the refusal.
    EXPECT_TRUE(hasHeader(response, "Access-Control-Allow-Origin: *"));
    EXPECT_EQ(statusLine(exchange(post("/pair", "not json"))), "HTTP/1.1 400 Bad Request");

    // With "app" set the body also carries the credential, under two names and equal to the
    // cookie, for a client that passes it as ?auth=. Without it the body is only {"ok":true}, as
    // the live test shows.
    response = exchange(post("/pair", R"({"code":")" + code + R"(","app":true})"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    const std::string credential = cookieValue(response);
    ASSERT_FALSE(credential.empty());
    EXPECT_EQ(body(response),
              R"({"credential":")" + credential + R"(","key":")" + credential + R"(","ok":true})");
    EXPECT_TRUE(logged("::ffff:192.168.1.20  paired"));

    // Four wrong codes are only wrong, each saying how many may follow before one locks the device
    // out; the fifth starts a lockout, says so, and in it even the right code is refused.
    const std::string answers[] = {
        R"({"ok":false,"reason":"wrong code","triesLeft":4})", R"({"ok":false,"reason":"wrong code","triesLeft":3})",
        R"({"ok":false,"reason":"wrong code","triesLeft":2})", R"({"ok":false,"reason":"wrong code","triesLeft":1})",
        R"({"ok":false,"reason":"wrong code","retryAfterSeconds":30,"triesLeft":0})"};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // These tries come from a different address than the one that has just paired.
        response =
            exchange(post("/pair", R"({"code":")" + wrong + R"("})", ""), false, false, "::ffff:10.0.0.9");
        EXPECT_EQ(statusLine(response), "HTTP/1.1 401 Unauthorized") << attempt;
        // Attempts count from 1 and the array from 0: attempt 1 leaves 4 tries, attempt 4 leaves
        // 1, and attempt 5 leaves 0 and adds the 30 seconds to wait. Even that fifth answer is a
        // 401.
        EXPECT_EQ(body(response), answers[attempt - 1]) << attempt;
    }
    response = exchange(post("/pair", R"({"code":")" + code + R"("})"), false, false, "::ffff:10.0.0.9");
    EXPECT_EQ(statusLine(response), "HTTP/1.1 429 Too Many Requests");
    const auto json = nlohmann::json::parse(body(response));
    EXPECT_EQ(json["reason"], "too many attempts");
    // At least 29 and not exactly 30, because a moment of the lockout may already have passed.
    EXPECT_GE(json["retryAfterSeconds"].get<int>(), 29);
    EXPECT_TRUE(logged("::ffff:10.0.0.9  wrong pairing code"));
}

TEST_F(Routes, CookieAndAppCredentialPassTheGate) {
    const std::string credential = pairing_->issueCredential();
    // The credential is the second cookie in the header, so the server has to search the list and
    // not just read its start.
    std::string response = exchange(get("/", "Cookie: other=1; loftsound_auth=" + credential + "\r\n"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(response), "<html>index</html>");
    EXPECT_FALSE(hasHeader(response, "Set-Cookie: loftsound_tls=1; Max-Age=34560000; Path=/; SameSite=Lax"))
        << "plain HTTP gets no TLS marker";

    response = exchange(get("/app.js?auth=" + credential));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(hasHeader(response, "Content-Type: application/javascript; charset=utf-8"));

    // One character too many must fail: the value is compared as a whole and not by its beginning.
    EXPECT_EQ(statusLine(exchange(get("/", "Cookie: loftsound_auth=" + credential + "x\r\n"))),
              "HTTP/1.1 401 Unauthorized");
}

TEST_F(Routes, LinkTokenEarnsTheCookieOnlyWhereItIsDelivered) {
    const std::string token = pairing_->currentLinkToken();
    // Later counts are relative to this one, so the test does not depend on how many devices are
    // stored at the start.
    const size_t devices = pairing_->deviceCount();

    std::string response = exchange(get("/?p=" + token));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 303 See Other");
    EXPECT_TRUE(hasHeader(response, "Location: /"));
    const std::string credential = cookieValue(response);
    EXPECT_TRUE(pairing_->hasValidCredential("loftsound_auth=" + credential));
    EXPECT_EQ(pairing_->deviceCount(), devices + 1);
    EXPECT_TRUE(logged("::ffff:192.168.1.20  paired via link"));
    EXPECT_EQ(statusLine(exchange(get("/?p=" + token))), "HTTP/1.1 303 See Other")
        << "a token works until it rotates";
    // Each delivery of the cookie stores a device of its own, even for the same address and token:
    // the two redirects make two.
    EXPECT_EQ(pairing_->deviceCount(), devices + 2);

    // A WebSocket upgrade or a request for something other than a page passes, but no cookie
    // can reach the client there, so no device is stored for it.
    auto socket = connect();
    socket->feed(*server_, get("/ws-mic?p=" + token, "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    // An upgraded socket stays open, so the wait is for the blank line that ends the head and not
    // for the connection to close.
    ASSERT_TRUE(socket->waitUntil(
        [](const std::string& sent, bool) { return sent.find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(statusLine(socket->sent()), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(cookieValue(socket->sent()), "");
    EXPECT_EQ(statusLine(exchange(post("/favicon.ico?p=" + token, ""))), "HTTP/1.1 204 No Content");
    EXPECT_EQ(statusLine(exchange(post("/info?p=" + token, ""))), "HTTP/1.1 200 OK");
    EXPECT_EQ(pairing_->deviceCount(), devices + 2);

    // A page requested other than by GET is the one place where such a request gets the cookie.
    response = exchange(post("/index.html?p=" + token, ""));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(pairing_->hasValidCredential("loftsound_auth=" + cookieValue(response)));
    EXPECT_EQ(pairing_->deviceCount(), devices + 3);

    EXPECT_EQ(statusLine(exchange(get("/?p=wrong"))), "HTTP/1.1 401 Unauthorized");
}

TEST_F(Routes, FilesInfoCertificateAndTheRest) {
    pairing_->setOpenAccess(true);
    struct Case {
        std::string request;
        std::string status;
        std::string contentType;
        std::string body; // "*" = not compared
    };
    const Case cases[] = {
        {get("/"), "200 OK", "text/html; charset=utf-8", "<html>index</html>"},
        {get("/index.html"), "200 OK", "text/html; charset=utf-8", "<html>index</html>"},
        {get("/app.js"), "200 OK", "application/javascript; charset=utf-8", "console.log(1)"},
        {get("/missing.js"), "404 Not Found", "text/plain", "not found"},
        {get("/sub/app.js"), "404 Not Found", "text/plain", "not found"},
        {get("/style.css"), "404 Not Found", "text/plain", "not found"},
        {get("/pair.html"), "404 Not Found", "text/plain", "not found"},
        {get("/%2e%2e/secret.js"), "404 Not Found", "text/plain", "not found"},
        {get("/loftsound-ca.crt"), "200 OK", "application/x-x509-ca-cert", std::string("\x30\x82\x01", 3)},
        {get("/favicon.ico"), "204 No Content", "image/x-icon", ""},
        {get("/gala.json"), "404 Not Found", "text/plain", "not found"},
        {get("/gala/media/photo.jpg"), "404 Not Found", "text/plain", "not found"},
        {post("/gala/answer", "{}"), "404 Not Found", "text/plain", "not found"},
        {get("/nothing"), "404 Not Found", "text/plain", "not found"},
        {get("/info?x=1"), "200 OK", "application/json", "*"},
    };
    for (const Case& c : cases) {
        const std::string response = exchange(c.request);
        EXPECT_EQ(statusLine(response), "HTTP/1.1 " + c.status) << c.request;
        EXPECT_TRUE(hasHeader(response, "Content-Type: " + c.contentType)) << c.request;
        if (c.body != "*") {
            EXPECT_EQ(body(response), c.body) << c.request;
        }
    }
    EXPECT_TRUE(logged("::ffff:192.168.1.20  GET /nothing"));

    const std::string response = exchange(get("/info"));
    EXPECT_TRUE(hasHeader(response, "Access-Control-Allow-Origin: *"));
    const auto info = nlohmann::json::parse(body(response));
    EXPECT_EQ(info["ok"], true);
    EXPECT_EQ(info["listeners"], 0);
    EXPECT_EQ(info["clientIP"], "192.168.1.20");
    EXPECT_EQ(info["build"], WebAssets::version());
    writeWeb("new.js", "changed");
    EXPECT_EQ(nlohmann::json::parse(body(exchange(get("/info"))))["build"], info["build"])
        << "the version is taken once per server, not on every request";

    // Replaces the server with one that has no certificate to hand out. The route still exists, so
    // the answer is a 500 and not a 404, and access stays open across the change.
    makeServer(std::nullopt);
    const std::string missing = exchange(get("/loftsound-ca.crt"));
    EXPECT_EQ(statusLine(missing), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body(missing), "missing resource");
}

TEST_F(Routes, BytesThatArriveWithTheEndOfInputAreAnsweredFirst) {
    auto connection = connect();
    // The last argument reports the end of input together with the request. A complete request
    // must still be answered before the connection is closed.
    connection->feed(*server_, get("/health"), true);
    // Waiting for the cancellation makes sure that nothing more will be sent when the answer is
    // read.
    ASSERT_TRUE(connection->waitUntil([](const std::string&, bool cancelled) { return cancelled; }));
    EXPECT_EQ(statusLine(connection->sent()), "HTTP/1.1 200 OK");
}

TEST_F(Routes, QuietServerLogsNothing) {
    server_->verbose = false;
    // Access is closed here, so the gate refuses both requests. A refusal is logged by default, as
    // the gate test shows, so an empty log proves that the flag works.
    exchange(get("/nothing"));
    exchange(get("/"));
    EXPECT_TRUE(logs().empty());
}

TEST_F(Routes, MalformedAndOversizedRequestsAreDroppedWithoutAnswer) {
    // An empty result means that the connection ended without a single byte of answer, unlike the
    // 400 for a well-formed request with a bad body.
    EXPECT_EQ(exchange("GARBAGE\r\n\r\n"), "");
    // 4097 bytes is one more than 4 KiB, for a route whose real bodies are a few dozen bytes.
    EXPECT_EQ(exchange(post("/pair", std::string(4097, 'x'))), "");
    auto connection = connect();
    // The head lacks its closing blank line, so with the end of input there is no request to
    // answer. Compare the test above, where the same flag comes with a complete one.
    connection->feed(*server_, "GET / HTTP/1.1\r\n", true); // the peer gives up mid-head
    EXPECT_TRUE(connection->waitUntil([](const std::string&, bool cancelled) { return cancelled; }));
    EXPECT_EQ(connection->sent(), "");
}

} // namespace
} // namespace loftsound::test
