/*
 * Keeps the connected listeners, the settings of Broadcast mode and one latency per device id, for
 * use from several threads. Shared fields change under lock_, while the sort in snapshot and the
 * persistence callback run after it is released. setLatency goes through storeLatency, which
 * updates the map, every connected listener of that device and latencyVersion_ in one locked step;
 * saveLatencies then passes a copy to the callback. join reads the same map, so a device that
 * reconnects gets its latency back.
 */
#include "LoftsoundCore/Sync/SyncHub.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace loftsound {

void SyncHub::setEnabled(bool on) {
    std::lock_guard guard(lock_);
    enabled_.store(on);
    if (on) return;
    // The stored latencies are kept, so devices find them again when they join after the next
    // start.
    listeners_.clear();
    history_.clear();
    resetAAC();
}

void SyncHub::setDelay(int64_t ms) {
    std::lock_guard guard(lock_);
    delayMs_.store(ms);
}

void SyncHub::setPreferredCodec(const std::string& codec) {
    std::lock_guard guard(lock_);
    preferredCodec_ = codec == "aac" ? "aac" : "pcm";
}

std::string SyncHub::preferredCodec() const {
    std::lock_guard guard(lock_);
    return preferredCodec_;
}

void SyncHub::setTesting(bool on, std::optional<std::map<std::string, int>> slotByDevice) {
    std::lock_guard guard(lock_);
    testing_.store(on);
    // Members in a braced list are initialized left to right, so the size is read before the map
    // is moved from. Turning testing on without slots drops those of an earlier test.
    if (on && slotByDevice)
        testSlots_ = TestSlots{int(slotByDevice->size()), std::move(*slotByDevice)};
    else
        testSlots_.reset();
}

SyncHub::Listener SyncHub::join(const std::string& id, const std::string& name, const std::string& deviceID,
                                bool video) {
    Listener listener;
    listener.id = id;
    // The same bounds as the page's texts get, whoever passes them.
    listener.name = SyncWire::deviceName(name);
    listener.video = video;
    listener.lastReport = std::chrono::system_clock::now();
    listener.deviceID = SyncWire::utf8Prefix(deviceID, SyncWire::maxDeviceIDBytes);
    std::lock_guard guard(lock_);
    // The lookup uses the cut id, the same form that setLatency stores under. Without a device id
    // the latency stays 0.
    if (!listener.deviceID.empty()) {
        if (const auto it = latencyByDevice_.find(listener.deviceID); it != latencyByDevice_.end())
            listener.latencyMs = it->second;
    }
    listeners_[id] = listener;
    return listener;
}

bool SyncHub::setListenerVideo(const std::string& id, bool video) {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) return false;
    it->second.video = video;
    return true;
}

bool SyncHub::setListenerCodec(const std::string& id, const std::string& codec) {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) return false;
    it->second.codec = codec;
    return true;
}

std::optional<SyncHub::Listener> SyncHub::remove(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) return std::nullopt;
    Listener gone = std::move(it->second);
    listeners_.erase(it);
    return gone;
}

std::optional<SyncHub::Listener> SyncHub::listener(const std::string& id) const {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) return std::nullopt;
    return it->second;
}

std::vector<SyncHub::Listener> SyncHub::snapshot() const {
    std::vector<Listener> out;
    {
        std::lock_guard guard(lock_);
        out.reserve(listeners_.size());
        for (const auto& [id, listener] : listeners_)
            out.push_back(listener);
    }
    // Sorting the copies needs no lock. Listeners with equal names stay in id order, because the
    // map yields them by id and the sort is stable.
    std::stable_sort(out.begin(), out.end(),
                     [](const Listener& a, const Listener& b) { return a.name < b.name; });
    return out;
}

// ---- Latencies ------------------------------------------------------------------------------------

double SyncHub::clampLatency(double ms) {
    // NaN compares false with both limits, so the clamp could not bring it into range. Infinities
    // do clamp, and 12.5 gives 13.
    if (std::isnan(ms)) return 0;
    return std::clamp(std::round(ms), -latencyLimitMs, latencyLimitMs);
}

// The caller holds lock_. One device may have several connections, so the loop does not stop at
// the first match.
void SyncHub::applyStoredLatency(const std::string& deviceID, double ms) {
    for (auto& [id, listener] : listeners_)
        if (listener.deviceID == deviceID) listener.latencyMs = ms;
}

// Under the lock. Keeps the map within maxStoredDevices: a new device past the bound replaces the
// device set longest ago among those with no connection now; none when every stored device is
// connected.
std::optional<std::string> SyncHub::storeLatency(const std::string& deviceID, double ms) {
    // A device already in the map skips this, since setting it again does not make the map grow.
    if (!latencyByDevice_.contains(deviceID) && latencyByDevice_.size() >= maxStoredDevices) {
        std::set<std::string> connected;
        for (const auto& [id, listener] : listeners_)
            connected.insert(listener.deviceID);
        std::optional<std::string> oldest;
        uint64_t oldestOrder = UINT64_MAX;
        for (const auto& [device, value] : latencyByDevice_) {
            if (connected.contains(device)) continue;
            const auto it = latencySetOrder_.find(device);
            // Devices loaded by setLatencyByDevice have no serial and count as 0, so they are
            // replaced before those set since, whose serials start at 1. Among several at 0 the
            // strict comparison keeps the first in key order.
            const uint64_t order = it == latencySetOrder_.end() ? 0 : it->second;
            if (order < oldestOrder) {
                oldestOrder = order;
                oldest = device;
            }
        }
        if (!oldest) return std::nullopt;
        latencyByDevice_.erase(*oldest);
        latencySetOrder_.erase(*oldest);
    }
    latencyByDevice_[deviceID] = ms;
    // Setting a known device again gives it a new serial, which moves it to the end of the
    // replacement order.
    latencySetOrder_[deviceID] = ++latencySerial_;
    applyStoredLatency(deviceID, ms);
    ++latencyVersion_;
    return deviceID;
}

std::optional<std::string> SyncHub::setLatency(double ms, const std::string& id) {
    std::optional<std::string> device;
    {
        std::lock_guard guard(lock_);
        const auto it = listeners_.find(id);
        if (it == listeners_.end() || it->second.deviceID.empty()) return std::nullopt;
        // The map and the file hold only finite values (they have no JSON form otherwise), and only
        // values within the limit, whoever sets them.
        if (!std::isfinite(ms)) return std::nullopt;
        device = storeLatency(it->second.deviceID, clampLatency(ms));
    }
    // Called after the block has released lock_, because saveLatencies takes that mutex itself and
    // it is not recursive.
    if (device) saveLatencies();
    return device;
}

void SyncHub::saveLatencies() {
    // Taken before lock_ and held through the callback, so saves follow each other in version
    // order. If two threads make versions 5 and 6 and the first one here already copies 6, the
    // second finds 6 saved and returns. The callback must not call setLatency, which would come
    // back to this mutex on the same thread.
    std::lock_guard saving(saveLock_);
    LatencyMap copy;
    uint64_t version;
    LatenciesChanged callback;
    {
        std::lock_guard guard(lock_);
        copy = latencyByDevice_;
        version = latencyVersion_;
        // The copy stays callable even if setOnLatenciesChanged replaces the member meanwhile.
        callback = onLatenciesChanged_;
    }
    // A concurrent change already saved a map at least this new.
    if (version <= savedVersion_) return;
    // Advances even without a callback, so one installed later first hears of the next change.
    savedVersion_ = version;
    if (callback) callback(copy);
}

double SyncHub::latency(const std::string& id) const {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(id);
    return it == listeners_.end() ? 0 : it->second.latencyMs;
}

void SyncHub::setLatencyByDevice(const LatencyMap& latencies) {
    // Neither raises latencyVersion_ nor saves, so loading does not write the same values back.
    std::lock_guard guard(lock_);
    latencyByDevice_.clear();
    latencySetOrder_.clear();
    for (const auto& [device, ms] : latencies) {
        if (latencyByDevice_.size() >= maxStoredDevices) break;
        // A hand-edited file gets the same limits as a live change.
        if (device.empty() || device.size() > SyncWire::maxDeviceIDBytes || !std::isfinite(ms)) continue;
        latencyByDevice_[device] = clampLatency(ms);
    }
    // A connected listener whose device is not in the new map keeps the latency it has.
    for (auto& [id, listener] : listeners_) {
        const auto it = latencyByDevice_.find(listener.deviceID);
        if (it != latencyByDevice_.end()) listener.latencyMs = it->second;
    }
}

SyncHub::LatencyMap SyncHub::latencyByDevice() const {
    std::lock_guard guard(lock_);
    return latencyByDevice_;
}

void SyncHub::setOnLatenciesChanged(LatenciesChanged callback) {
    std::lock_guard guard(lock_);
    onLatenciesChanged_ = std::move(callback);
}

void SyncHub::attachLatencyStore(std::shared_ptr<SyncLatencyStore> store) {
    if (!store) return;
    if (const auto stored = store->load()) setLatencyByDevice(*stored);
    // The lambda shares ownership, so the store lives as long as the callback does.
    setOnLatenciesChanged([store](const LatencyMap& latencies) { store->save(latencies); });
}

} // namespace loftsound
