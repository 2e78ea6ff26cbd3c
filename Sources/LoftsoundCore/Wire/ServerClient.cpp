/*
 * Builds the server's record of one accepted connection, giving each a process-wide number from an
 * atomic counter, and turns its role into fixed text.
 */
#include "LoftsoundCore/Wire/ServerClient.h"

#include "LoftsoundCore/Wire/Connection.h"

#include <atomic>

namespace loftsound {

namespace {
uint64_t nextIdentity() {
    static std::atomic<uint64_t> counter{0};
    // Incremented before it is returned, so the first client gets 1.
    return ++counter;
}
} // namespace

// The label is read through the member, not the parameter, which has been moved from by then; this
// needs `connection` declared before `peerLabel`.
ServerClient::ServerClient(std::shared_ptr<Connection> connection_, bool isTLS_, bool onStandardPort_)
    : connection(std::move(connection_)), peerLabel(connection ? connection->peerLabel() : "?"),
      isTLS(isTLS_), onStandardPort(onStandardPort_), identity(nextIdentity()) {}

const char* toString(ServerClient::Role role) {
    switch (role) {
    case ServerClient::Role::http:
        return "http";
    case ServerClient::Role::webSocket:
        return "webSocket";
    case ServerClient::Role::stream:
        return "stream";
    }
    return "?";
}

} // namespace loftsound
