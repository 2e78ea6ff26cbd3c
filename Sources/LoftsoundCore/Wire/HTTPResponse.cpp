/*
 * Builds complete HTTP/1.1 responses as byte vectors and hands them to a connection. build joins a
 * head and its payload, redirect makes a bodiless 303 by itself, and both take the authentication
 * cookie line from the same helper. Both heads announce "Connection: close", but nothing here
 * closes the connection: that is left to the callback given to sendAndClose.
 */
#include "LoftsoundCore/Wire/HTTPResponse.h"

#include "LoftsoundCore/Wire/Connection.h"

namespace loftsound::HTTPResponse {

std::string authCookieLine(const std::optional<std::string>& value) {
    if (!value) return "";
    return "Set-Cookie: loftsound_auth=" + *value + "; Max-Age=34560000; Path=/; HttpOnly; SameSite=Lax\r\n";
}

std::string tlsMarkerCookieLine() {
    return "Set-Cookie: loftsound_tls=1; Max-Age=34560000; Path=/; SameSite=Lax\r\n";
}

std::vector<uint8_t> build(const std::optional<std::vector<uint8_t>>& body, const Options& options) {
    static const std::string missing = "missing resource";
    std::string status = options.status;
    if (!body) status = "500 Internal Server Error";
    // The same test picks the bytes appended at the end, so the announced length matches the
    // payload: without a body both use the 16-byte text.
    const size_t payloadSize = body ? body->size() : missing.size();

    std::string cookies = authCookieLine(options.setCookie);
    // The prefix test also accepts a type with parameters, such as "text/html; charset=utf-8".
    // Unlike the authentication cookie, the marker has no HttpOnly, so page scripts can read it.
    if (options.isTLS && options.contentType.starts_with("text/html")) cookies += tlsMarkerCookieLine();

    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 " + status + "\r\n";
    head += "Content-Type: " + options.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(payloadSize) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "Cross-Origin-Opener-Policy: same-origin\r\n";
    head += "Cross-Origin-Embedder-Policy: require-corp\r\n";
    head += std::string("Cross-Origin-Resource-Policy: ") +
            (options.crossOrigin ? "cross-origin" : "same-origin") + "\r\n";
    head += cookies;
    if (options.crossOrigin) head += "Access-Control-Allow-Origin: *\r\n";
    if (options.retryAfterSeconds) {
        head += "Retry-After: " + std::to_string(*options.retryAfterSeconds) + "\r\n";
        // Browsers hide Retry-After from cross-origin scripts unless it is listed here.
        if (options.crossOrigin) head += "Access-Control-Expose-Headers: Retry-After\r\n";
    }
    head += "Connection: close\r\n\r\n";

    std::vector<uint8_t> out;
    out.reserve(head.size() + payloadSize);
    out.insert(out.end(), head.begin(), head.end());
    if (body)
        out.insert(out.end(), body->begin(), body->end());
    else
        out.insert(out.end(), missing.begin(), missing.end());
    return out;
}

std::vector<uint8_t> redirect(const std::string& location, const std::optional<std::string>& setCookie) {
    const std::string head = "HTTP/1.1 303 See Other\r\nLocation: " + location +
                             "\r\nContent-Length: 0\r\nCache-Control: no-store\r\n" +
                             authCookieLine(setCookie) + "Connection: close\r\n\r\n";
    return std::vector<uint8_t>(head.begin(), head.end());
}

void sendAndClose(const std::shared_ptr<Connection>& connection, std::vector<uint8_t> bytes,
                  std::function<void()> afterSend) {
    connection->send(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)),
                     [afterSend = std::move(afterSend)](const std::error_code&) {
                         // Calling an empty std::function would throw, so this test lets callers
                         // leave the callback out.
                         if (afterSend) afterSend();
                     });
}

} // namespace loftsound::HTTPResponse
