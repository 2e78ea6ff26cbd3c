/*
 * Turns libpulse's asynchronous callbacks into blocking calls over one server connection. A caller
 * puts a query struct on its stack, Impl::run starts the operation under the main loop lock, and
 * the callback fills the struct on the loop thread and signals the waiting caller. Server
 * announcements take another path: subscriptionEvent translates them, then dispatch counts them,
 * wakes waitForChange and runs the handlers. The loop lock guards handlers and queries, while the
 * change count has a mutex of its own.
 */
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/PulseContextImpl.h"

#include "LoftsoundPlatform/Log.h"

#include <cstdlib>
#include <unordered_map>

namespace loftsound {

namespace PulseDetail {
void timerFired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<Timer*>(userdata);
    timer->fired = true;
    timer->impl->signal();
}
} // namespace PulseDetail

namespace {

// Runs on the loop thread with its lock held. The states in between, such as authorizing, change
// neither flag and merely wake the waiter to look again.
void contextStateChanged(pa_context* context, void* userdata) {
    auto* impl = static_cast<PulseContext::Impl*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        impl->connected = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // The exchange announces a loss once, and only for a connection that had been ready; a
        // refused first attempt sends no event. The flag is already false when dispatch wakes
        // waitForChange, which then gives up.
        if (impl->connected.exchange(false)) {
            impl->dispatch({PulseEvent::Facility::connection, PulseEvent::Kind::removed, 0});
        }
        impl->failed = true;
        break;
    default:
        break;
    }
    impl->signal();
}

// Only the index comes along, so a handler wanting details has to query for them, and not from
// this thread, where run answers nothing.
void subscriptionEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    auto* impl = static_cast<PulseContext::Impl*>(userdata);
    PulseEvent event;
    event.index = index;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        event.facility = PulseEvent::Facility::sink;
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        event.facility = PulseEvent::Facility::source;
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        event.facility = PulseEvent::Facility::sinkInput;
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        event.facility = PulseEvent::Facility::client;
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        event.facility = PulseEvent::Facility::server;
        break;
    default:
        return;
    }
    switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW:
        event.kind = PulseEvent::Kind::added;
        break;
    case PA_SUBSCRIPTION_EVENT_REMOVE:
        event.kind = PulseEvent::Kind::removed;
        break;
    default:
        event.kind = PulseEvent::Kind::changed;
        break;
    }
    impl->dispatch(event);
}

std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

// Accepts only a whole text that is a positive number in range: "4321" gives 4321, while "4321x",
// "-5" and a missing property give 0. sinkInputs reads 0 as unknown and asks the client entry.
int32_t pidProperty(const pa_proplist* list) {
    std::string text = property(list, PA_PROP_APPLICATION_PROCESS_ID);
    if (text.empty()) return 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value <= 0 || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

std::optional<uint32_t> validIndex(uint32_t index) {
    if (index == PA_INVALID_INDEX) return std::nullopt;
    return index;
}

// Filled on the loop thread while the caller waits. libpulse calls back once per entry and once
// more for the end, so `done`, not a filled vector, tells that the answer is complete.
struct DeviceQuery {
    PulseContext::Impl* impl;
    std::vector<PulseDevice> devices;
    bool done = false;
};

// The end of a listing: marks it done and wakes the waiting caller. True when `eol` says so.
bool listEnded(int eol, bool& done, PulseContext::Impl* impl) {
    // libpulse passes a positive `eol` at the end and a negative one on an error; both finish the
    // wait. Neither brings an entry, so the callbacks return before they touch `info`.
    if (!eol) return false;
    done = true;
    impl->signal();
    return true;
}

// What sinks and sources describe alike.
template <class Info> PulseDevice deviceFrom(const Info* info) {
    PulseDevice device;
    device.index = info->index;
    device.name = info->name ? info->name : "";
    device.description = info->description ? info->description : "";
    device.ownerModule = validIndex(info->owner_module);
    device.sampleRate = info->sample_spec.rate;
    device.channels = info->sample_spec.channels;
    device.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
    device.deviceClass = property(info->proplist, PA_PROP_DEVICE_CLASS);
    return device;
}

void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<DeviceQuery*>(userdata);
    if (listEnded(eol, query->done, query->impl)) return;
    PulseDevice device = deviceFrom(info);
    device.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
    device.isSink = true;
    query->devices.push_back(std::move(device));
}

void sourceListed(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<DeviceQuery*>(userdata);
    if (listEnded(eol, query->done, query->impl)) return;
    PulseDevice device = deviceFrom(info);
    // Stays empty for a source that is no sink's monitor, such as a microphone.
    device.monitorOfSink = validIndex(info->monitor_of_sink);
    query->devices.push_back(std::move(device));
}

struct ClientIdentity {
    int32_t pid = 0;
    std::string binary;
};

struct InputQuery {
    PulseContext::Impl* impl;
    std::vector<PulseSinkInput> inputs;
    std::unordered_map<uint32_t, ClientIdentity> clients;
    bool inputsDone = false;
    bool clientsDone = false;
};

void inputListed(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* query = static_cast<InputQuery*>(userdata);
    if (listEnded(eol, query->inputsDone, query->impl)) return;
    PulseSinkInput input;
    input.index = info->index;
    input.sink = info->sink;
    input.client = validIndex(info->client);
    input.pid = pidProperty(info->proplist);
    input.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    input.applicationName = property(info->proplist, PA_PROP_APPLICATION_NAME);
    input.corked = info->corked != 0;
    input.muted = info->mute != 0;
    query->inputs.push_back(std::move(input));
}

void clientListed(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* query = static_cast<InputQuery*>(userdata);
    if (listEnded(eol, query->clientsDone, query->impl)) return;
    query->clients[info->index] = {pidProperty(info->proplist),
                                   property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)};
}

struct ServerQuery {
    PulseContext::Impl* impl;
    std::optional<PulseServerInfo> info;
};

void serverListed(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerQuery*>(userdata);
    PulseServerInfo out;
    out.serverName = info->server_name ? info->server_name : "";
    out.serverVersion = info->server_version ? info->server_version : "";
    out.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
    out.defaultSourceName = info->default_source_name ? info->default_source_name : "";
    out.sampleRate = info->sample_spec.rate;
    query->info = std::move(out);
    query->impl->signal();
}

// `done` is apart from `success` so that a refusal ends the wait at once instead of running into
// the time-out.
struct ResultQuery {
    PulseContext::Impl* impl;
    bool done = false;
    bool success = false;
    uint32_t index = PA_INVALID_INDEX;
};

void succeeded(pa_context*, int success, void* userdata) {
    auto* query = static_cast<ResultQuery*>(userdata);
    query->success = success != 0;
    query->done = true;
    query->impl->signal();
}

void moduleLoaded(pa_context*, uint32_t index, void* userdata) {
    auto* query = static_cast<ResultQuery*>(userdata);
    query->index = index;
    query->success = index != PA_INVALID_INDEX;
    query->done = true;
    query->impl->signal();
}

// Lists sinks or sources; empty when the listing failed or timed out.
template <class List, class Callback>
std::vector<PulseDevice> listDevices(PulseContext::Impl& impl, List list, Callback listed) {
    DeviceQuery query{&impl, {}, false};
    // `query` can live on this stack because run cancels an operation still running at the
    // deadline, so no late callback writes to it.
    if (!impl.run([&] { return list(impl.context, listed, &query); }, [&] { return query.done; })) return {};
    return std::move(query.devices);
}

// Runs an operation that answers through `query`; true when it finished and succeeded.
template <class Start> bool runForResult(PulseContext::Impl& impl, ResultQuery& query, Start start) {
    return impl.run(start, [&] { return query.done; }) && query.success;
}

} // namespace

void PulseContext::Impl::dispatch(const PulseEvent& event) {
    {
        // Counted before anyone is woken: a waiter compares this count with the one it noted, and
        // without a new count it would go back to sleep.
        std::lock_guard guard(changeLock);
        ++changes;
    }
    changed.notify_all();
    // Runs on the main loop thread with its lock held; handlers are removed under the same lock.
    auto current = handlers; // a handler may remove itself
    // Exceptions are swallowed because they would otherwise unwind through the C frames of
    // libpulse that called us. One throwing handler does not keep the others from running.
    for (auto& [token, handler] : current) {
        try {
            handler(event);
        } catch (...) {
        }
    }
}

PulseContext::PulseContext() : impl_(std::make_unique<Impl>()) {}

std::shared_ptr<PulseContext> PulseContext::connect(const Options& options) {
    // The constructor is private, so make_shared cannot be used. From here each early return
    // destroys `self`, and the destructor copes with a loop or context that was not made.
    std::shared_ptr<PulseContext> self(new PulseContext());
    Impl& impl = *self->impl_;
    impl.options = options;
    impl.loop = pa_threaded_mainloop_new();
    if (!impl.loop) return nullptr;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.loftsound");
    impl.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(impl.loop),
                                                options.applicationName.c_str(), props);
    pa_proplist_free(props);
    if (!impl.context) return nullptr;
    pa_context_set_state_callback(impl.context, contextStateChanged, &impl);
    pa_threaded_mainloop_set_name(impl.loop, "loftsound.pulse");
    if (pa_threaded_mainloop_start(impl.loop) < 0) return nullptr;

    pa_threaded_mainloop_lock(impl.loop);
    // Never start a server of our own: without one we report it and carry on without taps.
    bool started = pa_context_connect(impl.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    // waitLocked also returns true for a failed attempt, hence the second look at `connected`. A
    // refusal thus ends the wait at once instead of using up connectTimeout.
    bool ready = started &&
                 impl.waitLocked([&] { return impl.connected || impl.failed; }, options.connectTimeout) &&
                 impl.connected;
    if (ready) {
        pa_context_set_subscribe_callback(impl.context, subscriptionEvent, &impl);
        auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
            PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
        // Nobody waits for the answer; releasing our reference does not cancel the request.
        if (pa_operation* op = pa_context_subscribe(impl.context, mask, nullptr, nullptr))
            pa_operation_unref(op);
    }
    // Unlocked before the return below, because dropping `self` there stops the loop, which must
    // not be done while holding its lock.
    pa_threaded_mainloop_unlock(impl.loop);
    if (!ready) return nullptr; // the caller reports it (once, not at every retry)
    return self;
}

// Takes the connection down under the loop lock, then stops the loop without it: the stop waits
// for the loop thread, which could not finish while we held the lock.
PulseContext::~PulseContext() {
    if (!impl_->loop) return;
    if (impl_->context) {
        PulseLock lock(impl_->loop);
        impl_->handlers.clear();
        // Cleared before disconnecting, because the disconnect changes the state to terminated and
        // would otherwise call back into an Impl that is being destroyed.
        pa_context_set_state_callback(impl_->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(impl_->context, nullptr, nullptr);
        pa_context_disconnect(impl_->context);
        pa_context_unref(impl_->context);
        impl_->context = nullptr;
    }
    if (impl_->inLoopThread()) {
        // Dropped from one of our own callbacks: the loop cannot stop itself; let it end with the process.
        Log::error("PulseAudio: context released on its own thread; main loop left running");
        return;
    }
    pa_threaded_mainloop_stop(impl_->loop);
    pa_threaded_mainloop_free(impl_->loop);
}

bool PulseContext::isConnected() const {
    return impl_->connected;
}

std::optional<PulseServerInfo> PulseContext::serverInfo() {
    ServerQuery query{impl_.get(), std::nullopt};
    impl_->run([&] { return pa_context_get_server_info(impl_->context, serverListed, &query); },
               [&] { return query.info.has_value(); });
    return query.info;
}

std::vector<PulseDevice> PulseContext::sinks() {
    return listDevices(*impl_, pa_context_get_sink_info_list, sinkListed);
}

std::vector<PulseDevice> PulseContext::sources() {
    return listDevices(*impl_, pa_context_get_source_info_list, sourceListed);
}

std::optional<PulseDevice> PulseContext::sinkByName(const std::string& name) {
    for (auto& sink : sinks())
        if (sink.name == name) return sink;
    return std::nullopt;
}

std::vector<PulseSinkInput> PulseContext::sinkInputs() {
    // Clients are listed first, then streams, in two round trips. If either fails the result is
    // empty, rather than streams with half their identity.
    InputQuery query{impl_.get(), {}, {}, false, false};
    if (!impl_->run([&] { return pa_context_get_client_info_list(impl_->context, clientListed, &query); },
                    [&] { return query.clientsDone; }))
        return {};
    if (!impl_->run([&] { return pa_context_get_sink_input_info_list(impl_->context, inputListed, &query); },
                    [&] { return query.inputsDone; }))
        return {};
    // A stream's own properties win and the client only fills gaps: pid 0 with a client known as
    // pid 4321 becomes 4321. A client that connected after the first listing is not found, and its
    // stream stays as reported.
    for (auto& input : query.inputs) {
        if (!input.client) continue;
        auto client = query.clients.find(*input.client);
        if (client == query.clients.end()) continue;
        if (input.pid == 0) input.pid = client->second.pid;
        if (input.binary.empty()) input.binary = client->second.binary;
    }
    return std::move(query.inputs);
}

bool PulseContext::moveSinkInput(uint32_t input, const std::string& sinkName) {
    ResultQuery query{impl_.get()};
    return runForResult(*impl_, query, [&] {
        return pa_context_move_sink_input_by_name(impl_->context, input, sinkName.c_str(), succeeded, &query);
    });
}

std::optional<uint32_t> PulseContext::loadModule(const std::string& name, const std::string& arguments) {
    ResultQuery query{impl_.get()};
    if (!runForResult(*impl_, query, [&] {
            return pa_context_load_module(impl_->context, name.c_str(), arguments.c_str(), moduleLoaded,
                                          &query);
        }))
        return std::nullopt;
    return query.index;
}

bool PulseContext::unloadModule(uint32_t index) {
    ResultQuery query{impl_.get()};
    return runForResult(*impl_, query,
                        [&] { return pa_context_unload_module(impl_->context, index, succeeded, &query); });
}

// Works by count: with `seen` at 5, an event arriving while `condition` runs makes the count 6,
// and the wait below returns at once. Several events in a row may cost just one more question.
bool PulseContext::waitForChange(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            // Released before `condition` runs, as that may query the server: dispatch takes the
            // same mutex on the loop thread, which would then stall and not deliver the answer.
            std::lock_guard guard(impl_->changeLock);
            seen = impl_->changes;
        }
        // Asked after noting the count: a change during the question wakes the wait below.
        if (condition()) return true;
        if (!isConnected()) return false;
        std::unique_lock lock(impl_->changeLock);
        if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->changes != seen; })) break;
    }
    // Asked once more at the deadline, in case it came true without an announcement.
    return condition();
}

// Tokens start at 1, so a caller can keep 0 for none. PulseLock lets this be called from inside a
// handler too.
uint64_t PulseContext::addEventHandler(EventHandler handler) {
    PulseLock lock(impl_->loop);
    uint64_t token = impl_->nextToken++;
    impl_->handlers.emplace(token, std::move(handler));
    return token;
}

// Taking the loop lock waits for a dispatch in progress, so a caller on another thread can free
// what the handler uses once this returns. An unknown token does nothing.
void PulseContext::removeEventHandler(uint64_t token) {
    PulseLock lock(impl_->loop);
    impl_->handlers.erase(token);
}

} // namespace loftsound
