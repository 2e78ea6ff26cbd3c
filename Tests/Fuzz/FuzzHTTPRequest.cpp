// The request reader as a connection drives it: bytes arrive in reads of any size, requests are
// taken off the front one at a time. Besides the sanitizers' findings, the reader must give the
// same requests (or drop) whatever the read boundaries, and never keep a scan position past the
// end of its input.
//
// Input: the first byte is the read size (0: everything in one read), the rest is the stream.

#include "FuzzReads.h"

#include "LoftsoundCore/Wire/HTTPRequest.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace loftsound;
using fuzz::check;
using fuzz::Step;

namespace {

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
std::vector<std::string> readStream(const uint8_t* stream, size_t size, size_t readSize) {
    std::vector<std::string> taken;
    std::vector<uint8_t> inbound;
    size_t scanned = 0;
    fuzz::readInPieces(stream, size, readSize, inbound, [&](std::vector<uint8_t>& buffer) {
        HTTPReadResult result = HTTPRequest::take(buffer, scanned);
        check(scanned <= buffer.size());
        switch (result.status) {
        case HTTPReadResult::Status::needMore:
            return Step::needMore;
        case HTTPReadResult::Status::drop:
            taken.push_back("drop");
            return Step::stop;
        case HTTPReadResult::Status::request:
            check(result.request.has_value());
            taken.push_back(describe(*result.request));
            return Step::took;
        }
        return Step::stop;
    });
    return taken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::checkSameInPieces(data, size, readStream);
    return 0;
}
