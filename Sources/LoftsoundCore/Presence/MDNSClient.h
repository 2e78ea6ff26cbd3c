#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loftsound {

// The seam between presence and the multicast DNS daemon. The live implementation talks to the
// Avahi daemon over the system bus (avahiClientFactory); tests hand in a fake. Error codes are the
// client library's own (0 for success, negative otherwise).

// The daemon connection's state. `registering` and `collision` mean the daemon is (re)claiming its
// own host name: records that depend on it (services) must wait for `running`.
enum class MDNSClientState { connecting, registering, running, collision, failure };

// The state of one group of records, reported by the daemon as they are probed and announced.
enum class MDNSGroupState { uncommitted, registering, established, collision, failure };

const char* toString(MDNSClientState state);
const char* toString(MDNSGroupState state);

// Records registered together; they live until the group is reset or destroyed, and fail together.
class MDNSRecordGroup {
public:
    virtual ~MDNSRecordGroup() = default;
    // An A record `name` -> `ipv4` (dotted text) on the interface with this kernel index (0: all),
    // without the reverse-lookup record that the daemon already publishes for its own addresses.
    virtual int addAddress(unsigned interfaceIndex, const std::string& name, const std::string& ipv4) = 0;
    // A service instance on every interface; `txt` holds the TXT strings ("key=value").
    virtual int addService(const std::string& name, const std::string& type, std::uint16_t port,
                           const std::vector<std::string>& txt) = 0;
    virtual int commit() = 0;
    virtual int reset() = 0;
    virtual bool isEmpty() = 0;
};

// A running multicast query; it ends when destroyed.
class MDNSQuery {
public:
    virtual ~MDNSQuery() = default;
};

class MDNSClient {
public:
    // Handlers run on the client library's own thread (or inside the call that creates the object),
    // so they must only hand the event on: no blocking, no calls back into the client.
    using StateHandler = std::function<void(MDNSClientState state, int error)>;
    using GroupHandler = std::function<void(MDNSGroupState state, int error)>;
    using AnswerHandler = std::function<void(const std::string& ipv4)>;

    virtual ~MDNSClient() = default;
    virtual MDNSClientState state() = 0;
    // Null with `error` set when the daemon refuses.
    virtual std::unique_ptr<MDNSRecordGroup> makeGroup(GroupHandler onState, int& error) = 0;
    // Asks the network (multicast only) for A records of `name`; every answer that appears is
    // handed to `onAnswer` as dotted text. Null with `error` set when the query cannot start.
    virtual std::unique_ptr<MDNSQuery> queryAddresses(const std::string& name, AnswerHandler onAnswer,
                                                      int& error) = 0;
};

// Connects to the daemon: null with `error` set when there is none (no daemon, no system bus).
// Never waits for a daemon to appear. Groups and queries must be destroyed before their client.
using MDNSClientFactory =
    std::function<std::shared_ptr<MDNSClient>(MDNSClient::StateHandler onState, int& error)>;

// The live factory, backed by avahi-client with its own threaded poll per client.
MDNSClientFactory avahiClientFactory();

// The client library's text for an error code.
std::string mdnsErrorText(int error);

// The next name to try after a service name collision ("Studio" -> "Studio #2" -> "Studio #3").
std::string alternativeServiceName(const std::string& name);

} // namespace loftsound
