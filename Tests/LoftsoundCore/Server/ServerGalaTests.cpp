/*
 * Drives the event routes through complete HTTP exchanges and checks what a client sees, then
 * checks what the store kept. The fixture puts a small event folder on disk, builds a store over
 * it and registers the routes with the server from the base fixture. Requests pass through the
 * server's size and access checks before they reach the store, so the tests separate answers by
 * status, headers and body, and treat an empty reply as a dropped connection. The tests hold the
 * same server and routes objects that serve the requests, and change limits and access on them
 * between requests.
 */
#include "ServerFixture.h"

#include "LoftsoundCore/Gala/GalaRoutes.h"
#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <nlohmann/json.hpp>

namespace loftsound::test {
namespace {

// The event routes over a store with one open form (a yes/no and a photo question) and two media
// files, with open access unless a test turns it off.
class GalaRoutes : public ServerFixture {
protected:
    // The base set-up runs first because the lines below use server_ and pairing_.
    void SetUp() override {
        ServerFixture::SetUp();
        GalaConfig config{
            .brand = GalaBrand{.name = "Gala"},
            .forms = {GalaForm{
                .id = "f1",
                .title = "Form",
                .steps = {GalaStep{
                    .questions =
                        {
                            GalaQuestion{.id = "q", .type = GalaQuestionType::yesno, .text = "Q"},
                            GalaQuestion{.id = "pics", .type = GalaQuestionType::photo, .text = "P"},
                        }}}}},
        };
        // The config has to be in the folder before the store is constructed on it; the media file
        // written afterwards is still served, so it need not exist by then.
        AtomicFile::write(event_.path() / GalaStore::configFileName, config.encode(), 0644);
        store_ = std::make_shared<GalaStore>(event_.path());
        AtomicFile::write(event_.path() / "media" / "logo one.PNG", "png-bytes", 0644);
        // The server and the fixture share this one object, so a change a test makes through
        // routes_ affects the requests that follow.
        routes_ = std::make_shared<loftsound::GalaRoutes>(server_, store_);
        server_->addEventRoutes(routes_);
        pairing_->setOpenAccess(true);
    }

    // Declared before store_ and routes_, so it is destroyed after both of those members.
    TempFolder event_;
    std::shared_ptr<GalaStore> store_;
    std::shared_ptr<loftsound::GalaRoutes> routes_;
};

// Starts with the JPEG signature bytes, which gets it accepted as a photo; a body of plain 'x'
// bytes is answered 400. The hyphen also ends the last hex escape, since it is not a hex digit.
const std::string jpeg = "\xFF\xD8\xFF-photo";

TEST_F(GalaRoutes, RepliesAndTheirHeaders) {
    const std::string answer = R"({"form":"f1","device":"device-0001","answers":{"q":true}})";
    // Both documents are taken before any request and compared byte for byte. Only the exact query
    // tv=1 selects the first; tv=true, tv=01 and a bare tv get the second.
    const std::string tvDocument = store_->wireData(true);
    const std::string document = store_->wireData(false);
    struct Case {
        std::string request;
        std::string status;
        std::string contentType;
        std::string body;
        bool crossOrigin;
    };
    // The rows run in order against one store, so a row that is accepted leaves its data behind
    // for the checks after the loop. In the paths, %20 must decode to the space in the file name,
    // while %2e%2e%2f decodes to "../" and must not lead out of the media folder. The question "q"
    // exists but is a yes/no one, so a photo for it is refused.
    const Case cases[] = {
        {get("/gala.json"), "200 OK", "application/json", document, true},
        {get("/gala.json?tv=1"), "200 OK", "application/json", tvDocument, true},
        {get("/gala.json?tv=true"), "200 OK", "application/json", document, true},
        {get("/gala.json?tv=01"), "200 OK", "application/json", document, true},
        {get("/gala.json?tv"), "200 OK", "application/json", document, true},
        {post("/gala/answer", answer), "204 No Content", "text/plain", "", true},
        {post("/gala/answer", "{}"), "400 Bad Request", "application/json",
         R"({"ok":false,"reason":"bad request"})", true},
        {post("/gala/photo?form=f1&question=pics&device=device-0001", jpeg), "200 OK", "application/json",
         R"({"photo":"device-0001-pics-1"})", true},
        {post("/gala/photo?form=f1&question=pics", jpeg), "400 Bad Request", "application/json",
         R"({"ok":false,"reason":"bad request"})", true},
        {post("/gala/photo?form=f1&question=pics&device=", jpeg), "400 Bad Request", "application/json",
         R"({"ok":false,"reason":"bad request"})", true},
        {post("/gala/photo?form=f1&question=q&device=device-0001", jpeg), "400 Bad Request",
         "application/json", R"({"ok":false,"reason":"no such question"})", true},
        {get("/gala/logo%20one.PNG"), "200 OK", "image/png", "png-bytes", true},
        {get("/gala/"), "404 Not Found", "text/plain", "not found", false},
        {get("/gala/%2e%2e%2fgala.json"), "404 Not Found", "text/plain", "not found", false},
        {get("/gala/logo%00.PNG"), "404 Not Found", "text/plain", "not found", false},
        {get("/gala/logo%zz.PNG"), "404 Not Found", "text/plain", "not found", false},
        {get("/gala/.hidden.png"), "404 Not Found", "text/plain", "not found", false},
        {get("/gala/answer"), "404 Not Found", "text/plain", "not found", false},
        {post("/gala.json", ""), "404 Not Found", "text/plain", "not found", false},
        {"HEAD /gala.json HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "not found", false},
        {"PUT /gala/photo?form=f1&question=pics&device=device-0001 HTTP/1.1\r\n\r\n", "404 Not Found",
         "text/plain", "not found", false},
    };
    for (const Case& c : cases) {
        const std::string response = exchange(c.request);
        EXPECT_EQ(statusLine(response), "HTTP/1.1 " + c.status) << c.request;
        EXPECT_TRUE(hasHeader(response, "Content-Type: " + c.contentType)) << c.request;
        EXPECT_EQ(body(response), c.body) << c.request;
        // Comparing with the flag checks absence too: the 404 rows must not carry the header.
        EXPECT_EQ(hasHeader(response, "Access-Control-Allow-Origin: *"), c.crossOrigin) << c.request;
        EXPECT_TRUE(hasHeader(response, std::string("Cross-Origin-Resource-Policy: ") +
                                            (c.crossOrigin ? "cross-origin" : "same-origin")))
            << c.request;
    }
    // Of the two answers posted, the "{}" one was refused and must not be counted.
    EXPECT_EQ(store_->answerCount("f1"), 1);
    EXPECT_EQ(nlohmann::json::parse(body(exchange(get("/info"))))["gala"], store_->revision().value());
}

TEST_F(GalaRoutes, BodyLimits) {
    const auto dropped = [&](const std::string& request) { return exchange(request).empty(); };
    const std::string photo = "/gala/photo?form=f1&question=pics&device=device-0001";
    // Within the limits the store answers; beyond them the connection is closed without a reply.
    EXPECT_EQ(statusLine(exchange(post(photo, std::string(GalaStore::maxPhotoBytes, 'x')))),
              "HTTP/1.1 400 Bad Request");
    // One byte separates this from the request above, which pins the limit as inclusive.
    EXPECT_TRUE(dropped(post(photo, std::string(GalaStore::maxPhotoBytes + 1, 'x'))));
    EXPECT_TRUE(dropped(post("/gala/answer", std::string(GalaStore::maxAnswerBytes + 1, ' '))));
    // A path with no larger limit of its own is already dropped at 4097 bytes.
    EXPECT_TRUE(dropped(post("/gala/anything", std::string(4097, ' '))));

    // A stranger is answered from the head alone: the body is never read, whatever its size.
    pairing_->setOpenAccess(false);
    // 5000 bytes is more than the 4097 dropped above and 100 is less, yet both get the same 401,
    // so size plays no part.
    EXPECT_EQ(statusLine(exchange(post(photo, std::string(5000, 'x')))), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusLine(exchange(post(photo, std::string(100, 'x')))), "HTTP/1.1 401 Unauthorized");

    // Nor does anyone in the standard edition, which serves no event routes.
    pairing_->setOpenAccess(true);
    // Open access is back on first, otherwise a 401 would hide the 404 this expects. Only the
    // routes lose the store; store_ is left alone.
    routes_->store.reset();
    EXPECT_EQ(statusLine(exchange(post(photo, std::string(5000, 'x')))), "HTTP/1.1 404 Not Found");
    const std::string response = exchange(get("/gala.json"));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body(response), "not found");
    EXPECT_FALSE(nlohmann::json::parse(body(exchange(get("/info")))).contains("gala"));
}

// A crowd of uploads is held within the input cap and the store's own budget: every upload is
// answered, those that do not fit with 503 and Retry-After, and the room comes back.
TEST_F(GalaRoutes, UploadsPastTheBudgetsAreAnsweredBusy) {
    const auto cancelled = [](const std::string&, bool cancelled) { return cancelled; };
    const std::string photo = "/gala/photo?form=f1&question=pics&device=device-0001";
    const std::string body = jpeg + std::string(40 * 1024, 'x');
    // The checks are chained so that the JSON is parsed only once the status and headers match; an
    // empty reply gives false instead of a parse error. The test:: prefix is needed because the
    // local string hides the body() helper.
    const auto busy = [](const std::string& response) {
        return statusLine(response) == "HTTP/1.1 503 Service Unavailable" &&
               hasHeader(response, "Retry-After: 2") &&
               hasHeader(response, "Access-Control-Expose-Headers: Retry-After") &&
               nlohmann::json::parse(test::body(response))["reason"] == "busy";
    };

    // Bodies are admitted whole from their heads: with room for one, a second arriving meanwhile is
    // read past and refused, and the first completes.
    server_->maxBufferedInboundBytes = 64 * 1024;
    const std::string request = post(photo, body);
    // The body comes last in the request, so the difference in sizes is the length of the head.
    const size_t head = request.size() - body.size();
    auto first = connect();
    // Only 1000 body bytes arrive, but all 40969 are counted from here on. A second body would
    // make 81938, over the cap of 65536, although far less has actually been received.
    first->feed(*server_, request.substr(0, head + 1000));
    auto second = connect();
    second->feed(*server_, request.substr(0, head + 20000));
    second->feed(*server_, request.substr(head + 20000));
    ASSERT_TRUE(second->waitUntil(cancelled));
    EXPECT_TRUE(busy(second->sent())) << second->sent();
    first->feed(*server_, request.substr(head + 1000));
    ASSERT_TRUE(first->waitUntil(cancelled));
    EXPECT_EQ(statusLine(first->sent()), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(exchange(request)), "HTTP/1.1 200 OK") << "the room came back";

    // The store's queue has a budget of its own, given back as the store finishes each request.
    const std::string answer = R"({"form":"f1","device":"device-0002","answers":{"q":true}})";
    // The answer is 57 bytes, so the budget is 57 + 28 = 85: one fits, two would need 114, and the
    // photo is too large even for an empty queue.
    routes_->maxQueuedEventBytes = answer.size() + answer.size() / 2; // room for one at a time
    EXPECT_TRUE(busy(exchange(request)));
    // Each round fits only if the previous answer's bytes were given back.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(statusLine(exchange(post("/gala/answer", answer))), "HTTP/1.1 204 No Content") << i;
    // Three accepted answers from one device count as one.
    EXPECT_EQ(store_->answerCount("f1"), 1);
}

} // namespace
} // namespace loftsound::test
