/*
 * Replaces the multicast DNS daemon and the machine's own addresses and names with state in memory
 * that a test sets and inspects. `FakeMachine::system` bundles callbacks for the code under test;
 * its client factory leads to `FakeMDNS::connect`, and the client made there creates record groups
 * and queries. What they do is written into the shared FakeMDNS under its lock, from where tests
 * read copies. In the other direction, `fireGroup` and `fireClients` call the stored handlers on
 * the test's thread, with the lock released.
 */
#pragma once

#include "LoftsoundCore/Network/LocalAddress.h"
#include "LoftsoundCore/Presence/MDNSClient.h"
#include "LoftsoundCore/Presence/PresenceSystem.h"
#include "Support/Eventually.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loftsound::test {

// A stand-in for the multicast DNS daemon: records what presence registers and lets a test report
// the daemon's events back. Every client a factory makes shares one FakeMDNS.
class FakeMDNS : public std::enable_shared_from_this<FakeMDNS> {
public:
    struct AddressRecord {
        unsigned interfaceIndex;
        std::string name;
        std::string ip;
        // Lets a test compare a whole list of records at once, order included.
        bool operator==(const AddressRecord&) const = default;
    };
    struct ServiceRecord {
        std::string name;
        std::string type;
        std::uint16_t port;
        std::vector<std::string> txt;
    };
    // The log of one record group. `addresses` and `services` show what is registered now, since a
    // reset clears them, while `commits` and `resets` only grow. The entry outlives the group
    // object, so a test can still inspect a withdrawn group or fire a late report at it.
    struct Group {
        MDNSClient::GroupHandler handler;
        std::vector<AddressRecord> addresses;
        std::vector<ServiceRecord> services;
        int commits = 0;
        int resets = 0;
        bool alive = true;
    };

    // Settings a test may change before the code under test connects.
    bool daemonRunning = true; // false: connecting fails with the "no daemon" code
    // What a client answers for its state until `fireClients` has reported one; from then on the
    // reported state wins, for clients connected later as well.
    MDNSClientState initialState = MDNSClientState::running;
    int addAddressError = 0; // returned by addAddress for the address "addAddressErrorIP"
    std::string addAddressErrorIP;
    bool queryFails = false;
    std::map<std::string, std::vector<std::string>> answers; // name -> addresses answered

    static constexpr int noDaemonError = -26;

    // The factory holds a shared pointer to the fake, so the fake lives as long as any code that
    // may still connect. `shared_from_this` throws unless the fake is already owned by a
    // shared_ptr, so create it with make_shared.
    MDNSClientFactory factory() {
        return [self = shared_from_this()](MDNSClient::StateHandler onState, int& error) {
            return self->connect(std::move(onState), error);
        };
    }

    // Never goes down, so a test can tell a reconnection from a connection that was kept;
    // `clientsAlive` falls again when a client is destroyed.
    int clientsMade() {
        std::lock_guard hold(lock_);
        return clientsMade_;
    }
    int clientsAlive() {
        std::lock_guard hold(lock_);
        return clientsAlive_;
    }
    std::vector<std::string> queries() {
        std::lock_guard hold(lock_);
        return queries_;
    }
    // Copies of every group made so far, in order.
    std::vector<Group> groups() {
        std::lock_guard hold(lock_);
        std::vector<Group> copy;
        // Copies the group itself, not the pointer, so the result does not change while a test
        // reads it. To see a later commit, call this again.
        for (const auto& group : groups_)
            copy.push_back(*group);
        return copy;
    }
    // Searches from the newest group back. `match` runs with the lock held and the mutex is not
    // recursive, so it must look only at the group it is given and not call this fake.
    std::optional<Group> lastGroupWhere(const std::function<bool(const Group&)>& match) {
        std::lock_guard hold(lock_);
        for (auto it = groups_.rbegin(); it != groups_.rend(); ++it)
            if (match(**it)) return **it;
        return std::nullopt;
    }
    // The index of the last group that `match` accepts, for fireGroup.
    std::optional<size_t> lastGroupIndexWhere(const std::function<bool(const Group&)>& match) {
        std::lock_guard hold(lock_);
        // The test comes before the decrement: three groups give 2, 1, 0, and an empty list ends
        // the loop without the unsigned index wrapping round.
        for (size_t i = groups_.size(); i-- > 0;)
            if (match(*groups_[i])) return i;
        return std::nullopt;
    }
    int liveGroups() {
        std::lock_guard hold(lock_);
        int count = 0;
        for (const auto& group : groups_)
            count += group->alive;
        return count;
    }

    // Reports a state of group `index` (in order of making), as the daemon would.
    void fireGroup(size_t index, MDNSGroupState state, int error = 0) {
        MDNSClient::GroupHandler handler;
        {
            std::lock_guard hold(lock_);
            // Copied out so that the call below runs unlocked: a handler that makes or drops a
            // group takes this same lock and would otherwise deadlock. `at` throws for an index
            // that was never made; a group already withdrawn still has its handler.
            handler = groups_.at(index)->handler;
        }
        handler(state, error);
    }
    // Reports a state of every client still connected.
    void fireClients(MDNSClientState state, int error = 0) {
        std::vector<MDNSClient::StateHandler> handlers;
        {
            std::lock_guard hold(lock_);
            // Stored as well as reported, so a client that asks for its state gets the same answer
            // the handlers were given.
            state_ = state;
            // Collected first because a handler may destroy its client, which erases the entry
            // from this very map.
            for (const auto& [id, handler] : clientHandlers_)
                handlers.push_back(handler);
        }
        for (const auto& handler : handlers)
            if (handler) handler(state, error);
    }

private:
    class Client;
    class RecordGroup;
    class Query;

    std::shared_ptr<MDNSClient> connect(MDNSClient::StateHandler onState, int& error);

    // Guards the private fields below and the contents of every Group. The nested classes lock it
    // too, and it is not held while a handler runs.
    std::mutex lock_;
    int clientsMade_ = 0;
    int clientsAlive_ = 0;
    std::optional<MDNSClientState> state_;
    std::map<int, MDNSClient::StateHandler> clientHandlers_;
    // Entries are only appended, so an index stays valid for the life of the fake.
    std::vector<std::shared_ptr<Group>> groups_;
    std::vector<std::string> queries_;
};

class FakeMDNS::RecordGroup final : public MDNSRecordGroup {
public:
    RecordGroup(std::shared_ptr<FakeMDNS> fake, std::shared_ptr<Group> group)
        : fake_(std::move(fake)), group_(std::move(group)) {}
    // Withdrawing only marks the entry; its addresses and services stay readable.
    ~RecordGroup() override {
        std::lock_guard hold(fake_->lock_);
        group_->alive = false;
    }
    int addAddress(unsigned interfaceIndex, const std::string& name, const std::string& ipv4) override {
        std::lock_guard hold(fake_->lock_);
        // Fails for the one chosen address and records nothing for it; other addresses still go
        // through.
        if (fake_->addAddressError != 0 && ipv4 == fake_->addAddressErrorIP) return fake_->addAddressError;
        group_->addresses.push_back({interfaceIndex, name, ipv4});
        return 0;
    }
    int addService(const std::string& name, const std::string& type, std::uint16_t port,
                   const std::vector<std::string>& txt) override {
        std::lock_guard hold(fake_->lock_);
        group_->services.push_back({name, type, port, txt});
        return 0;
    }
    int commit() override {
        std::lock_guard hold(fake_->lock_);
        ++group_->commits;
        return 0;
    }
    int reset() override {
        std::lock_guard hold(fake_->lock_);
        ++group_->resets;
        group_->addresses.clear();
        group_->services.clear();
        return 0;
    }
    bool isEmpty() override {
        std::lock_guard hold(fake_->lock_);
        return group_->addresses.empty() && group_->services.empty();
    }

private:
    std::shared_ptr<FakeMDNS> fake_;
    std::shared_ptr<Group> group_;
};

// Answers arrive on a thread of the query's own, as they would from the daemon library.
class FakeMDNS::Query final : public MDNSQuery {
public:
    // The thread starts here and owns the answers and the handler, so it needs neither this object
    // nor the fake's lock. With no answers it ends without calling the handler.
    Query(std::vector<std::string> answers, MDNSClient::AnswerHandler onAnswer)
        : thread_([answers = std::move(answers), onAnswer = std::move(onAnswer)] {
              for (const auto& ip : answers)
                  onAnswer(ip);
          }) {}
    // Waits until every answer has been delivered, so the handler cannot run after the query is
    // gone. For the same reason a query must not be destroyed from inside its handler, nor while
    // holding a lock the handler needs.
    ~Query() override { thread_.join(); }

private:
    std::thread thread_;
};

class FakeMDNS::Client final : public MDNSClient {
public:
    Client(std::shared_ptr<FakeMDNS> fake, int id) : fake_(std::move(fake)), id_(id) {}
    ~Client() override {
        std::lock_guard hold(fake_->lock_);
        fake_->clientHandlers_.erase(id_);
        --fake_->clientsAlive_;
    }
    MDNSClientState state() override {
        std::lock_guard hold(fake_->lock_);
        return fake_->state_.value_or(fake_->initialState);
    }
    std::unique_ptr<MDNSRecordGroup> makeGroup(GroupHandler onState, int& error) override {
        error = 0;
        auto group = std::make_shared<Group>();
        group->handler = std::move(onState);
        {
            std::lock_guard hold(fake_->lock_);
            // The group is visible to tests from here on, before it has any address or commit; a
            // test that needs its records has to wait for the commit.
            fake_->groups_.push_back(group);
        }
        return std::make_unique<RecordGroup>(fake_, group);
    }
    std::unique_ptr<MDNSQuery> queryAddresses(const std::string& name, AnswerHandler onAnswer,
                                              int& error) override {
        std::vector<std::string> answers;
        {
            std::lock_guard hold(fake_->lock_);
            // Noted before the failure check, so a query that fails still shows up in `queries`.
            fake_->queries_.push_back(name);
            if (fake_->queryFails) {
                error = -1;
                return nullptr;
            }
            // A name without an entry leaves the list empty, which plays the case where nobody
            // answers.
            if (auto it = fake_->answers.find(name); it != fake_->answers.end()) answers = it->second;
        }
        error = 0;
        // Made after the lock is released, because its thread may call the handler at once.
        return std::make_unique<Query>(std::move(answers), std::move(onAnswer));
    }

private:
    std::shared_ptr<FakeMDNS> fake_;
    int id_;
};

inline std::shared_ptr<MDNSClient> FakeMDNS::connect(MDNSClient::StateHandler onState, int& error) {
    std::lock_guard hold(lock_);
    // A refused connection counts neither as made nor as alive.
    if (!daemonRunning) {
        error = noDaemonError;
        return nullptr;
    }
    error = 0;
    int id = ++clientsMade_;
    ++clientsAlive_;
    // Stored under the client's id so that its destructor removes exactly this handler. Connecting
    // calls no handler by itself.
    clientHandlers_[id] = std::move(onState);
    return std::make_shared<Client>(shared_from_this(), id);
}

// A machine for presence: addresses and names a test sets, interface indexes from a table, and a
// fake daemon. Address reads are counted so that tests can wait for the periodic check.
class FakeMachine {
public:
    std::shared_ptr<FakeMDNS> mdns = std::make_shared<FakeMDNS>();

    // Takes effect at the next read, also for systems already handed out, because their callback
    // shares this state.
    void setAddresses(std::vector<LocalAddress> addresses) {
        std::lock_guard hold(state_->lock);
        state_->addresses = std::move(addresses);
    }
    int addressReads() {
        std::lock_guard hold(state_->lock);
        return state_->reads;
    }
    // The names and the index table are copied when `system` is called; changing them afterwards
    // does not reach a system already made.
    std::optional<std::string> computerName;
    std::optional<std::string> bonjourHostName;
    std::string hostName = "studio";
    std::map<std::string, unsigned> interfaceIndexes{{"eth0", 2}, {"wlan0", 3}};

    // The default interval is long enough that a short test sees no periodic check; tests that
    // need one pass a few milliseconds.
    PresenceSystem system(std::chrono::milliseconds recheck = std::chrono::milliseconds(15000)) {
        PresenceSystem system;
        // Holds the shared state rather than this machine, so the callback stays valid if it
        // outlives the machine.
        system.localAddresses = [state = state_] {
            std::lock_guard hold(state->lock);
            ++state->reads;
            return state->addresses;
        };
        system.computerName = [value = computerName] { return value; };
        system.bonjourHostName = [value = bonjourHostName] { return value; };
        system.hostName = [value = hostName] { return value; };
        system.interfaceIndex = [table = interfaceIndexes](const std::string& name) {
            auto it = table.find(name);
            // An unknown interface gets index 0.
            return it == table.end() ? 0u : it->second;
        };
        system.makeClient = mdns->factory();
        system.recheckInterval = recheck;
        return system;
    }

private:
    struct State {
        std::mutex lock;
        std::vector<LocalAddress> addresses;
        int reads = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Uses the interface name as the friendly name too.
inline LocalAddress address(const std::string& interface, const std::string& ip, int prefixLength = 24) {
    return LocalAddress{interface, interface, ip, prefixLength};
}

} // namespace loftsound::test
