// The JSON messages pages send, through the server itself: each input opens one connection on a
// server that is made once (open access, no listeners), upgrades it on one of the WebSocket paths
// (or posts to "/pair", the other JSON a page sends) and sends the messages as masked text
// frames, as a browser would. Whatever a message holds, the server must survive it and release
// the connection when its input ends.
//
// Input: the first byte picks the path, the rest holds the messages, one per line.

#include "LoftsoundCore/Server/HTTPWire.h"
#include "LoftsoundCore/Server/TestConnection.h"

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundCore/Server/ServerFeatures.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

using namespace loftsound;

// A WebRTC offer request starts GStreamer once for the process; its type registry (glib) and the
// placeholder card's font cache (fontconfig) live until exit, so the leak check leaves those
// libraries' allocations alone.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libfontconfig.so\n";
}

namespace {

constexpr std::string_view paths[] = {"/ws", "/ws-talk", "/ws-video", "/ws-mic", "/ws-sync", "/pair"};

struct Harness {
    Harness() {
        char name[] = "/tmp/loftsound-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        folder = name;
        pairing = std::make_shared<PairingStore>(folder);
        pairing->setOpenAccess(true);
        server =
            Server::make(7788, 7789, TLSIdentity(), std::nullopt, pairing, [](std::span<const uint8_t>) {});
        server->verbose = false;
        ServerFeatures::compose(server);
    }
    ~Harness() {
        server->stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::shared_ptr<PairingStore> pairing;
    std::shared_ptr<Server> server;
};

std::string stream(std::string_view path, std::string_view messages) {
    if (path == "/pair")
        return "POST /pair HTTP/1.1\r\nHost: mac.local:7788\r\nContent-Length: " +
               std::to_string(messages.size()) + "\r\n\r\n" + std::string(messages);
    std::string bytes = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: mac.local:7788\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    size_t start = 0;
    while (start <= messages.size()) {
        size_t end = messages.find('\n', start);
        if (end == std::string_view::npos) end = messages.size();
        const std::string_view message = messages.substr(start, end - start);
        // An offer request starts a real media session (tens of milliseconds each): left out, so
        // the fuzzer keeps its pace on the readers; the rest of the signalling is sent as is.
        const bool startsSession = message.find("webrtc-offer-request") != std::string_view::npos;
        if (message.size() <= 65535 && !startsSession) bytes += test::clientFrame(1, std::string(message));
        start = end + 1;
    }
    return bytes;
}

// The test connection, whose reads are handed over at once on the server's queue (rather than
// queued behind it), so that one input costs a single trip to that queue.
class DirectConnection : public test::TestConnection {
public:
    using TestConnection::TestConnection;
    void start(ReceiveHandler onReceive) override {
        handler_ = onReceive;
        TestConnection::start(std::move(onReceive));
    }
    void receive(std::string_view bytes, bool endOfInput) {
        Received received;
        received.bytes.assign(bytes.begin(), bytes.end());
        received.isComplete = endOfInput;
        if (handler_) handler_(std::move(received));
    }

private:
    ReceiveHandler handler_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size == 0) return 0;
    const std::string_view path = paths[data[0] % std::size(paths)];
    const std::string_view messages(reinterpret_cast<const char*>(data + 1), size - 1);

    auto connection = std::make_shared<DirectConnection>("::ffff:192.168.1.20");
    Server& server = *harness.server;
    server.queue().sync([&] {
        server.accept(connection, false, false);
        connection->receive(stream(path, messages), false);
        connection->receive({}, true);
    });
    // Whatever happened, the end of the input released the connection.
    if (!connection->cancelled()) std::abort();
    // Work the answers left on the queue (a closed answer's release) finishes with this input.
    server.queue().sync([] {});
    return 0;
}
