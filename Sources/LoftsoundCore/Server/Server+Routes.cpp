/*
 * Answers an HTTP request by trying an ordered list of rules, where the first that matches replies
 * and returns. The order carries the access policy: health, page error reports and code submission
 * come before the pairing gate, while WebSocket upgrades, endpoint routes, web files and the fixed
 * paths come after it. The pairing store is the shared state, since the gate reads it and both a
 * link token and a submitted code can earn a credential from it. The remaining functions build the
 * status document, repeat the gate's test as a yes or no, and mark a client as a held stream.
 */
#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundCore/Gala/GalaRoutes.h"
#include "LoftsoundCore/Server/StatusDocument.h"
#include "LoftsoundCore/Wire/TextDecoding.h"
#include "LoftsoundCore/Network/NetInfo.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/JSONMessage.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace loftsound {

namespace {

const std::string jsonType = "application/json";
const std::string htmlType = "text/html; charset=utf-8";
const std::string plainType = "text/plain";

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Keeps a missing asset distinct from an empty one: no text gives no bytes, while an empty text
// gives an empty vector. The inner call picks the plain string overload, so it does not recurse.
std::optional<std::vector<uint8_t>> bytes(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return bytes(*text);
}

} // namespace

void Server::handle(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client) {
    const std::string& peer = client->peerLabel;
    const std::string described = peer + "  " + request.logDescription();

    // 1. A page on the plain standard port that has been seen over HTTPS before goes back there.
    if (client->onStandardPort && !client->isTLS && servesTLS() && request.method == "GET" &&
        request.path == "/" && request.cookie().value_or("").find("loftsound_tls=1") != std::string::npos) {
        // Without a location the request falls through and is served over plain HTTP by the rules
        // below.
        if (auto location = pageURL(request.header("host"), true, request.target)) {
            respondRedirect(client, *location, std::nullopt);
            return;
        }
    }

    // 2. Health, open to everyone.
    if (request.path == "/health") {
        nlohmann::json body = {{"httpsPort", standardHTTPSUp_ ? 443 : int(httpsPort_)},
                               {"listeners", listenerCount()},
                               {"ok", true},
                               {"sampleRate", 48000},
                               {"tls", servesTLS()}};
        respond(client, JSONMessage::encode(body), jsonType);
        return;
    }

    // 3. Error reports of paired pages.
    if (request.method == "POST" && request.path == "/client-log") {
        // The reply is 204 whether or not the report was logged, so an unpaired page cannot tell
        // the difference. The body is limited and escaped before it reaches the log, as it is text
        // chosen by the sender.
        if (pairing_->openAccess() || pairing_->hasValidCredential(request.cookie()))
            log("page error from " + peer + ": " +
                Log::escape(TextDecoding::utf8Lossy(request.body, 1000), 4096));
        respond(client, std::vector<uint8_t>(), plainType, "204 No Content");
        return;
    }

    // 4. Pairing with the code.
    if (request.method == "POST" && request.path == "/pair") {
        // Has to stay ahead of the gate, because a device without a credential could otherwise
        // never submit its code.
        handlePairSubmission(request, client);
        return;
    }

    // 5. The pairing gate. A link token passes the request; its credential is issued only where
    // the cookie actually reaches the page (the redirect below, or a web file in rule 9), so that
    // no trusted device is stored whose credential nobody ever received.
    bool tokenEarnsCookie = false;
    if (!pairing_->openAccess() && !pairing_->hasValidCredential(request.cookie()) &&
        !pairing_->hasValidCredential(request.appCredentialCookie())) {
        const std::optional<std::string> token = request.queryValue("p");
        if (token && pairing_->tokenMatches(token)) {
            // A plain GET can follow a redirect, so it gets its cookie there and starts again at
            // "/" without the token: "/info?p=..." also lands on "/". Upgrades and other methods
            // carry on with this request instead.
            if (request.method == "GET" && !request.isWebSocketUpgrade()) {
                const std::string credential = pairing_->issueCredential();
                log(peer + "  paired via link");
                respondRedirect(client, "/", credential);
                return;
            }
            tokenEarnsCookie = true;
        } else {
            log(described + " -> pairing required");
            // The last argument is true just for "/info", the same value that path's ordinary
            // answer passes in rule 10.
            respond(client, bytes(asset("pair.html")), htmlType, "401 Unauthorized", std::nullopt,
                    request.path == "/info");
            return;
        }
    }

    // 6. WebSocket upgrade.
    const std::optional<std::string> key = request.header("sec-websocket-key");
    // An upgrade request without a key is not refused here; it goes on through the rules below
    // like an ordinary request.
    if (request.isWebSocketUpgrade() && key) {
        log(described + " -> 101 websocket");
        upgradeToWebSocket(client, *key, request.path, request.offersSubprotocol());
        return;
    }

    // 7. Every other request is logged.
    log(described);

    // 8. The endpoints' routes ("/stream.aac" and the event routes among them).
    for (const auto& endpoint : endpoints_) {
        // The first endpoint that claims the path wins, so the order of the list matters, and an
        // endpoint takes precedence over a web file or fixed path of the same name.
        if (endpoint->routes(request.path)) {
            // The request is given away here, so nothing after this call may read it; the return
            // keeps the later rules from doing so.
            endpoint->handle(std::move(request), client);
            return;
        }
    }

    // 9. Web files.
    const std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
    // Both a known content type and an existing asset are needed. If either is missing, the name
    // is tried against the fixed paths and ends as a 404 when none fits.
    if (const auto type = contentType(name)) {
        if (auto file = asset(name)) {
            std::optional<std::string> cookie;
            // Issued after the file has been found, so a request that ends in a 404 stores no
            // credential.
            if (tokenEarnsCookie) cookie = pairing_->issueCredential();
            respond(client, bytes(*file), *type, "200 OK", cookie);
            return;
        }
    }

    if (request.path == "/info") { // 10.
        respond(client, JSONMessage::encode(info(peer)), jsonType, "200 OK", std::nullopt, true);
    } else if (request.path == "/loftsound-ca.crt") { // 11.
        respond(client, caDER_, "application/x-x509-ca-cert");
    } else if (request.path == "/favicon.ico") { // 12.
        respond(client, std::vector<uint8_t>(), "image/x-icon", "204 No Content");
    } else { // 13.
        // The explicit string is needed: a bare literal converts equally well to both overloads of
        // bytes, and the call would be ambiguous.
        respond(client, bytes(std::string("not found")), plainType, "404 Not Found");
    }
}

void Server::handlePairSubmission(const HTTPRequest& request, const std::shared_ptr<ServerClient>& client) {
    const std::string& peer = client->peerLabel;
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so gets the 400 below.
    const nlohmann::json object =
        nlohmann::json::parse(request.body.begin(), request.body.end(), nullptr, false);
    // The presence test must come before the lookup, since indexing a const object with an absent
    // key is undefined. Requests refused here never reach the pairing store.
    if (!object.is_object() || !object.contains("code") || !object["code"].is_string()) {
        respond(client, JSONMessage::encode({{"ok", false}, {"reason", "bad request"}}), jsonType,
                "400 Bad Request", std::nullopt, true);
        return;
    }
    const PairingStore::CodeResult result = pairing_->submitCode(object["code"].get<std::string>(), peer);
    switch (result.kind) {
    case PairingStore::CodeResult::Kind::accepted: {
        log(peer + "  paired");
        nlohmann::json body = {{"ok", true}};
        const auto app = object.find("app");
        // Just a JSON true counts, not 1 or "true". The credential is then also put in the body,
        // under two names, with the same value as the cookie.
        if (app != object.end() && app->is_boolean() && app->get<bool>()) {
            body["credential"] = result.setCookie;
            body["key"] = result.setCookie;
        }
        respond(client, JSONMessage::encode(body), jsonType, "200 OK", result.setCookie, true);
        return;
    }
    case PairingStore::CodeResult::Kind::lockedOut: {
        // Rounds down, so 59.9 is reported as 59, unlike the wrong code case below.
        const auto seconds = static_cast<int64_t>(std::trunc(result.retryAfter));
        log(peer + "  pairing locked out for " + std::to_string(seconds) + "s");
        respond(client,
                JSONMessage::encode(
                    {{"ok", false}, {"reason", "too many attempts"}, {"retryAfterSeconds", seconds}}),
                jsonType, "429 Too Many Requests", std::nullopt, true);
        return;
    }
    case PairingStore::CodeResult::Kind::wrongCode: {
        log(peer + "  wrong pairing code");
        if (result.codeRenewed)
            log("pairing code renewed after " + std::to_string(PairingStore::codeGuessBudget) +
                " wrong codes from all addresses");
        // The page warns before the wrong code that locks the device out, and counts a lockout
        // down from the code that started it.
        nlohmann::json body = {{"ok", false}, {"reason", "wrong code"}, {"triesLeft", result.triesLeft}};
        // Rounding up keeps a short remaining wait from being reported as zero: 0.4 becomes 1. The
        // status stays 401 even when this code started the lockout.
        if (result.retryAfter > 0)
            body["retryAfterSeconds"] = static_cast<int64_t>(std::ceil(result.retryAfter));
        respond(client, JSONMessage::encode(body), jsonType, "401 Unauthorized", std::nullopt, true);
        return;
    }
    }
}

// The sync delay and the gala revision are set just when sync is enabled and gala routes exist;
// otherwise the document keeps its defaults for them.
nlohmann::json Server::info(const std::string& forPeer) {
    StatusDocument document;
    document.listeners = listenerCount();
    document.build = assetsVersion_;
    if (broadcast_->hub().enabled()) document.syncDelayMs = double(broadcast_->hub().delayMs());
    document.lowDataMode = lowDataMode;
    document.computerName = NetInfo::computerName();
    document.peer = forPeer;
    if (galaRoutes_) document.galaRevision = galaRoutes_->revision();
    document.localAddresses = NetInfo::localAddresses();
    return document.json();
}

// Applies the same four tests as rule 5 but issues no credential, so a token passes this check
// without pairing the device. A change to one gate belongs in the other too.
bool Server::passesGate(const HTTPRequest& request) const {
    return pairing_->openAccess() || pairing_->hasValidCredential(request.cookie()) ||
           pairing_->hasValidCredential(request.appCredentialCookie()) ||
           pairing_->tokenMatches(request.queryValue("p"));
}

// Stores just the address of the owner, which therefore has to outlive the client's use of it.
void Server::holdAsStream(const std::shared_ptr<ServerClient>& client, Endpoint& owner) {
    setRole(client, Role::stream);
    client->endpoint = &owner;
}


} // namespace loftsound
