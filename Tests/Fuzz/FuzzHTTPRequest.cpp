// The request reader as a connection drives it: bytes arrive in reads of any size, requests are
// taken off the front one at a time. Besides the sanitizers' findings, the reader must give the
// same requests (or drop) whatever the read boundaries, and never keep a scan position past the
// end of its input.
//
// Input: the first byte is the read size (0: everything in one read), the rest is the stream.

#include "LoftsoundCore/Server/HTTPRequest.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace loftsound;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// What the routes read of a request, in one text that two readings can be compared by.
std::string describe(const HTTPRequest& request) {
    std::string text = request.method + '\n' + request.target + '\n' + request.path + '\n';
    for (const auto& [name, value] : request.headers)
        text += name + ": " + value + '\n';
    text += std::string(request.body.begin(), request.body.end()) + '\n';
    text += request.queryValue("p").value_or("-") + '\n';
    text += request.appCredentialCookie().value_or("-") + '\n';
    text += request.isWebSocketUpgrade() ? "upgrade " : "plain ";
    text += request.offersSubprotocol() ? "subprotocol\n" : "none\n";
    text += request.logDescription();
    return text;
}

// Every request (and a final drop) the reader yields for `stream` read `readSize` bytes at a time.
std::vector<std::string> read(const uint8_t* stream, size_t size, size_t readSize) {
    std::vector<std::string> taken;
    std::vector<uint8_t> inbound;
    size_t scanned = 0;
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min(readSize, size - at);
        inbound.insert(inbound.end(), stream + at, stream + at + n);
        at += n;
        for (;;) {
            const size_t before = inbound.size();
            HTTPReadResult result = HTTPRequest::take(inbound, scanned);
            check(scanned <= inbound.size());
            if (result.status == HTTPReadResult::Status::needMore) {
                check(inbound.size() == before);
                break;
            }
            if (result.status == HTTPReadResult::Status::drop) {
                taken.push_back("drop");
                return taken;
            }
            check(result.request.has_value() && inbound.size() < before);
            taken.push_back(describe(*result.request));
        }
    }
    return taken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t readSize = data[0] == 0 ? size : data[0];
    const auto whole = read(data + 1, size - 1, size);
    const auto pieces = read(data + 1, size - 1, readSize);
    check(whole == pieces);
    return 0;
}
