/*
 * Implements the mDNS client interface on top of the Avahi client library. The factory builds one
 * connection with its own event thread and wraps it in a client, which hands out record groups for
 * publishing and queries for looking up addresses. Each of these objects shares ownership of the
 * connection, and calls into the library are made under the connection's lock once the thread
 * runs. Library events come back through static callbacks, which translate them and pass them to
 * the handlers given by the caller. Handlers run with that lock held, so they must not call back
 * into these objects.
 */
#include "LoftsoundCore/Presence/MDNSClient.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>

#include <limits>

namespace loftsound {

std::string mdnsErrorText(int error) {
    return avahi_strerror(error);
}

// The library counts up an existing suffix: "Loft" becomes "Loft #2" and "Loft #2" becomes "Loft
// #3". Its string comes from Avahi's allocator and must go back through avahi_free. If it returns
// null, a suffix is appended here, so the caller still gets a different name.
std::string alternativeServiceName(const std::string& name) {
    char* next = avahi_alternative_service_name(name.c_str());
    if (!next) return name + " #2";
    std::string result(next);
    avahi_free(next);
    return result;
}

namespace {

// The switch has no default label, so the compiler can warn when an enumerator is not handled. A
// value outside the enumeration is reported as failure.
MDNSClientState clientState(AvahiClientState state) {
    switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
        return MDNSClientState::registering;
    case AVAHI_CLIENT_S_RUNNING:
        return MDNSClientState::running;
    case AVAHI_CLIENT_S_COLLISION:
        return MDNSClientState::collision;
    case AVAHI_CLIENT_FAILURE:
        return MDNSClientState::failure;
    case AVAHI_CLIENT_CONNECTING:
        return MDNSClientState::connecting;
    }
    return MDNSClientState::failure;
}

MDNSGroupState groupState(AvahiEntryGroupState state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
        return MDNSGroupState::uncommitted;
    case AVAHI_ENTRY_GROUP_REGISTERING:
        return MDNSGroupState::registering;
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        return MDNSGroupState::established;
    case AVAHI_ENTRY_GROUP_COLLISION:
        return MDNSGroupState::collision;
    case AVAHI_ENTRY_GROUP_FAILURE:
        return MDNSGroupState::failure;
    }
    return MDNSGroupState::failure;
}

// One daemon connection: a threaded poll with the client on it. The groups and queries made
// through it share it, so that it is freed after them. Callbacks run on the poll's thread with the
// poll's lock held; every call from another thread takes that lock.
struct AvahiConnection {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // True only after the thread has started, so the destructor can also clean up a connection
    // whose setup stopped halfway.
    bool pollRunning = false;
    MDNSClient::StateHandler onState; // set once the client exists (see the factory)

    AvahiConnection() = default;
    AvahiConnection(const AvahiConnection&) = delete;
    AvahiConnection& operator=(const AvahiConnection&) = delete;

    // The client is freed before the poll because it has its watches and timers registered there.
    // The last owner must let go on a thread other than the poll's and without the lock: stopping
    // waits for that thread, which could otherwise never finish.
    ~AvahiConnection() {
        // Stopping joins the poll's thread, so no callback runs once the client is freed.
        if (pollRunning) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
    }

    // Holds the poll's lock for one scope. The lock is not recursive, so code that already holds
    // it, such as the create functions, must not make another Lock.
    struct Lock {
        explicit Lock(AvahiConnection& c) : connection(c) { avahi_threaded_poll_lock(connection.poll); }
        ~Lock() { avahi_threaded_poll_unlock(connection.poll); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        AvahiConnection& connection;
    };

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiConnection*>(userdata);
        // Empty while avahi_client_new is still running, so states reported during that call are
        // dropped here.
        if (!self->onState) return;
        // The client's error number belongs to the failure state; other states pass 0.
        int error = state == AVAHI_CLIENT_FAILURE ? avahi_client_errno(client) : 0;
        try {
            self->onState(clientState(state), error);
        } catch (...) {
            // Nothing may unwind through the library's C frames.
        }
    }
};

// A set of records that is published and withdrawn as a whole. The library keeps a raw pointer to
// this object for its callback, so the object must stay at one address until the group is freed.
// The expected order is add, then commit, and reset before filling it anew.
class AvahiGroup final : public MDNSRecordGroup {
public:
    AvahiGroup(std::shared_ptr<AvahiConnection> connection, MDNSClient::GroupHandler onState)
        : connection_(std::move(connection)), onState_(std::move(onState)) {}

    ~AvahiGroup() override {
        // Nothing was created, so there is nothing to free and no need for the lock.
        if (!group_) return;
        // Freeing under the lock means no callback is running and none can follow on this object.
        // The lock ends with the destructor's body, before connection_ is released, so dropping
        // the last reference does not stop the poll with its lock held.
        AvahiConnection::Lock lock(*connection_);
        avahi_entry_group_free(group_);
    }

    // Called with the lock held.
    int create() {
        group_ = avahi_entry_group_new(connection_->client, &AvahiGroup::callback, this);
        return group_ ? 0 : avahi_client_errno(connection_->client);
    }

    int addAddress(unsigned interfaceIndex, const std::string& name, const std::string& ipv4) override {
        AvahiAddress address;
        if (!avahi_address_parse(ipv4.c_str(), AVAHI_PROTO_INET, &address)) return AVAHI_ERR_INVALID_ADDRESS;
        // Avahi's index is a signed int in which negative values have special meanings, so an
        // index too large for it is refused before the cast. Index 0 stands for all interfaces.
        if (interfaceIndex > unsigned(std::numeric_limits<int>::max())) return AVAHI_ERR_INVALID_INTERFACE;
        AvahiIfIndex index = interfaceIndex == 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(interfaceIndex);
        AvahiConnection::Lock lock(*connection_);
        // Without NO_REVERSE the daemon refuses an address it already publishes a reverse record
        // for (its own), as a local name collision.
        return avahi_entry_group_add_address(group_, index, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                             name.c_str(), &address);
    }

    int addService(const std::string& name, const std::string& type, std::uint16_t port,
                   const std::vector<std::string>& txt) override {
        AvahiStringList* list = nullptr;
        // Each item is passed with its length, so TXT data may hold zero bytes. Items "a", "b"
        // build the list b, a, and the reversal restores a, b. With no items the list stays null,
        // which Avahi takes as an empty one.
        for (const auto& item : txt)
            list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(item.data()),
                                                   item.size());
        list = avahi_string_list_reverse(list); // adding prepends
        int result;
        {
            AvahiConnection::Lock lock(*connection_);
            // The two null arguments are domain and host: the daemon then uses its default domain
            // and its own host name. The list is only read during the call, so it can be freed
            // right after, outside the lock.
            result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), name.c_str(), type.c_str(),
                                                          nullptr, nullptr, port, list);
        }
        avahi_string_list_free(list);
        return result;
    }

    // A result of 0 means only that the daemon accepted the request. Whether the names are really
    // established or collide arrives later through the group's state handler.
    int commit() override {
        AvahiConnection::Lock lock(*connection_);
        return avahi_entry_group_commit(group_);
    }

    // Withdraws the group's records but keeps the group itself, so it can be filled and committed
    // again, for example under another name after a collision.
    int reset() override {
        AvahiConnection::Lock lock(*connection_);
        return avahi_entry_group_reset(group_);
    }

    bool isEmpty() override {
        AvahiConnection::Lock lock(*connection_);
        return avahi_entry_group_is_empty(group_) != 0;
    }

private:
    // The first call comes from inside avahi_entry_group_new, before group_ is set.
    static void callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiGroup*>(userdata);
        // The client is reached through the group argument because group_ is still null during the
        // first call.
        int error =
            state == AVAHI_ENTRY_GROUP_FAILURE ? avahi_client_errno(avahi_entry_group_get_client(group)) : 0;
        // The handler is foreign code, and an exception from it must not pass through the C
        // library, so it is swallowed here.
        try {
            if (self->onState_) self->onState_(groupState(state), error);
        } catch (...) {
        }
    }

    std::shared_ptr<AvahiConnection> connection_;
    MDNSClient::GroupHandler onState_;
    AvahiEntryGroup* group_ = nullptr;
};

// A continuing lookup of a name's IPv4 addresses. It reports answers for as long as the object
// lives, and destroying it ends the lookup. As with a group, the library holds a raw pointer to
// it.
class AvahiAddressQuery final : public MDNSQuery {
public:
    AvahiAddressQuery(std::shared_ptr<AvahiConnection> connection, MDNSClient::AnswerHandler onAnswer)
        : connection_(std::move(connection)), onAnswer_(std::move(onAnswer)) {}

    ~AvahiAddressQuery() override {
        if (!browser_) return;
        AvahiConnection::Lock lock(*connection_);
        avahi_record_browser_free(browser_);
    }

    // Called with the lock held.
    int create(const std::string& name) {
        // Asks for A records by multicast on all interfaces. Both IPv4 and IPv6 may carry the
        // query, although the answers are IPv4 addresses.
        browser_ = avahi_record_browser_new(connection_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A,
                                            AVAHI_LOOKUP_USE_MULTICAST, &AvahiAddressQuery::callback, this);
        return browser_ ? 0 : avahi_client_errno(connection_->client);
    }

private:
    static void callback(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                         const char*, uint16_t clazz, uint16_t type, const void* rdata, size_t size,
                         AvahiLookupResultFlags, void* userdata) {
        // Only newly seen A records count. Removals, the end of the first batch and browser
        // failures also arrive as events, but the handler hears nothing of them. The same address
        // can be reported more than once, for instance from two interfaces.
        if (event != AVAHI_BROWSER_NEW || clazz != AVAHI_DNS_CLASS_IN || type != AVAHI_DNS_TYPE_A) return;
        if (size != 4 || !rdata) return;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, rdata, text, sizeof text)) return;
        auto* self = static_cast<AvahiAddressQuery*>(userdata);
        try {
            if (self->onAnswer_) self->onAnswer_(text);
        } catch (...) {
        }
    }

    std::shared_ptr<AvahiConnection> connection_;
    MDNSClient::AnswerHandler onAnswer_;
    AvahiRecordBrowser* browser_ = nullptr;
};

class AvahiMDNSClient final : public MDNSClient {
public:
    explicit AvahiMDNSClient(std::shared_ptr<AvahiConnection> connection)
        : connection_(std::move(connection)) {}

    MDNSClientState state() override {
        AvahiConnection::Lock lock(*connection_);
        return clientState(avahi_client_get_state(connection_->client));
    }

    // The handler can already run on the calling thread before this returns, while the lock is
    // held, so it must not rely on the returned group. On failure the result is null and the Avahi
    // code is in error.
    std::unique_ptr<MDNSRecordGroup> makeGroup(GroupHandler onState, int& error) override {
        auto group = std::make_unique<AvahiGroup>(connection_, std::move(onState));
        AvahiConnection::Lock lock(*connection_);
        error = group->create();
        if (error != 0) return nullptr; // destroyed with the lock held: fine, nothing to free
        return group;
    }

    std::unique_ptr<MDNSQuery> queryAddresses(const std::string& name, AnswerHandler onAnswer,
                                              int& error) override {
        auto query = std::make_unique<AvahiAddressQuery>(connection_, std::move(onAnswer));
        // Declared after the query and therefore released before it: on failure the query is
        // destroyed once the lock is free, and its destructor stops at the null browser_.
        AvahiConnection::Lock lock(*connection_);
        error = query->create(name);
        if (error != 0) return nullptr;
        return query;
    }

private:
    std::shared_ptr<AvahiConnection> connection_;
};

} // namespace

// Each call of the returned function opens a separate connection. The poll is made first because
// the client needs it, and its thread starts last, when all is in place. On an early return the
// shared pointer's destructor frees whatever exists by then.
MDNSClientFactory avahiClientFactory() {
    return [](MDNSClient::StateHandler onState, int& error) -> std::shared_ptr<MDNSClient> {
        error = 0;
        auto connection = std::make_shared<AvahiConnection>();
        connection->poll = avahi_threaded_poll_new();
        if (!connection->poll) {
            error = AVAHI_ERR_NO_MEMORY;
            return nullptr;
        }
        // No AVAHI_CLIENT_NO_FAIL: without a daemon (or a system bus) this fails at once instead of
        // waiting for one to appear. The states reported while it connects are left out: the
        // caller reads state() once it has the client.
        connection->client = avahi_client_new(avahi_threaded_poll_get(connection->poll), AvahiClientFlags(0),
                                              &AvahiConnection::clientCallback, connection.get(), &error);
        if (!connection->client) {
            // A null client must come with a nonzero code, since callers tell failure from success
            // by it.
            if (error == 0) error = AVAHI_ERR_FAILURE;
            return nullptr;
        }
        connection->onState = std::move(onState); // the poll's thread has not started yet
        if (avahi_threaded_poll_start(connection->poll) < 0) {
            error = AVAHI_ERR_FAILURE;
            return nullptr;
        }
        // Set before the connection is handed on, so from here its destructor stops the thread
        // first.
        connection->pollRunning = true;
        return std::make_shared<AvahiMDNSClient>(std::move(connection));
    };
}

} // namespace loftsound
