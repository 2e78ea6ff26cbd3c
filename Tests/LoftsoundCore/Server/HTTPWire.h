#pragma once

#include <cstdint>
#include <string>

// What the HTTP server tests write and read on the wire: pieces of an HTTP answer, and WebSocket
// frames as a browser sends them.

namespace loftsound::test {

inline std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}
inline std::string body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}
inline bool hasHeader(const std::string& response, const std::string& line) {
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}
inline std::string cookieValue(const std::string& response) {
    const std::string marker = "Set-Cookie: loftsound_auth=";
    const size_t at = response.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return response.substr(start, response.find(';', start) - start);
}

// A client frame: final, masked, as browsers send them.
inline std::string clientFrame(uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += char(0x80 | opcode);
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ mask[i % 4]);
    return frame;
}

} // namespace loftsound::test
