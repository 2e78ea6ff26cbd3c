// Finding plug-in bundles in the plug-in folders, loading them and numbering their objects.

#include "LoftsoundHAL/HALImpl.h"

#include "LoftsoundPlatform/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>

namespace loftsound {
namespace {

// Scans the plug-in folders for .driver bundles, checks each manifest, opens the library it names
// and initialises the driver its factory returns. The driver's objects then get HAL-wide ids,
// recorded per plug-in in globalOf, because each driver numbers its own objects. Change notices
// take the way back: propertiesChanged() turns the driver's id into the HAL's and announce() calls
// the matching listeners. The mutex guards the object and listener tables; it is not held while a
// driver initialises or while listeners run.
constexpr std::uintmax_t kMaxManifestBytes = 64 * 1024;

// The name is joined to the bundle path, so anything that could lead out of that folder is
// refused. A NUL is refused because dlopen() would see the path end there. "libx.so" passes,
// "../libx.so" does not.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Accepts up to 128 letters, digits and underscores with no leading digit: "make_2" passes,
// "2make" does not. The casts matter because the character functions are undefined for negative
// values.
bool isSymbolName(const std::string& name) {
    if (name.empty() || name.size() > 128 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Reads the list of a plug-in object's identifiers (device list or owned objects).
std::vector<AudioObjectID> readIDs(const LoadedPlugIn& p, AudioObjectID object,
                                   AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (p.table->GetPropertyDataSize(p.driver, object, 0, &address, 0, nullptr, &size) != 0 || size < 4)
        return {};
    // The size comes from the driver and is capped at 4096 bytes, or 1024 ids. A size of 10 gives
    // room for 2, as a partial id is dropped.
    std::vector<AudioObjectID> ids(std::min<UInt32>(size, 4096) / 4);
    UInt32 got = 0;
    if (p.table->GetPropertyData(p.driver, object, 0, &address, 0, nullptr, UInt32(ids.size() * 4), &got,
                                 ids.data()) != 0)
        return {};
    // Keeps only what the driver says it wrote: 8 bytes leave 2 ids. The min() stops a larger
    // figure from growing the list with zeros.
    ids.resize(std::min<size_t>(got / 4, ids.size()));
    return ids;
}

} // namespace

void HAL::Impl::loadPlugIns() {
    // A name is entered before its bundle is loaded, so a bundle that fails to load still hides
    // one of the same name in a later folder.
    std::set<std::string> seen;
    for (const auto& folder : options.plugInFolders) {
        std::error_code ec;
        // With an error code, a missing folder gives false and is passed over without an
        // exception.
        if (!std::filesystem::is_directory(folder, ec)) continue;
        std::vector<std::filesystem::path> bundles;
        for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
            std::error_code itemError;
            if (item.path().extension() == ".driver" && item.is_directory(itemError))
                bundles.push_back(item.path());
        }
        // Directory order is unspecified; sorting gives the same load order, and so the same
        // numbering order, for the same bundles.
        std::sort(bundles.begin(), bundles.end());
        for (const auto& bundle : bundles) {
            // A bundle in an earlier folder wins over one of the same name in a later folder.
            if (!seen.insert(bundle.filename().string()).second) continue;
            loadBundle(bundle);
        }
    }
}

// The first problem is logged and ends the work on this bundle only. The plug-in stays in a local
// pointer until all steps have succeeded, so a failure adds nothing to the HAL's tables.
void HAL::Impl::loadBundle(const std::filesystem::path& bundle) {
    const std::string where = Log::escape(bundle.string());
    auto fail = [&](const std::string& why) {
        Log::error("audio: plug-in " + where + " not loaded: " + why);
    };

    const auto manifestPath = bundle / LOFTSOUND_PLUGIN_MANIFEST;
    std::error_code ec;
    const auto manifestSize = std::filesystem::file_size(manifestPath, ec);
    if (ec || manifestSize > kMaxManifestBytes) return fail("no readable manifest");
    std::ifstream in(manifestPath);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // catches.
    const auto manifest = nlohmann::json::parse(text.str(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return fail("manifest is not a JSON object");
    // A missing key and a value that is not a string both become an empty string, which the checks
    // below refuse.
    auto field = [&](const char* key) {
        const auto it = manifest.find(key);
        return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string library = field("library"), factoryName = field("factory"), type = field("type");
    // The library must sit inside the bundle and the factory must be a plain symbol.
    if (!isPlainFileName(library) || !isSymbolName(factoryName))
        return fail("manifest names no usable library");
    if (upper(type) != "443ABAB8-E7B3-491A-B985-BEB9187030DB") return fail("not an audio plug-in");

    auto plugIn = std::make_unique<LoadedPlugIn>();
    plugIn->bundle = bundle;
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps
    // the library's symbols from being used to resolve those of later libraries.
    plugIn->library = dlopen((bundle / library).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugIn->library) {
        const char* why = dlerror();
        return fail(Log::escape(why ? why : "cannot open the library"));
    }
    auto factory = reinterpret_cast<LoftsoundPlugInFactory>(dlsym(plugIn->library, factoryName.c_str()));
    const LoftsoundUUID pluginType = LOFTSOUND_PLUGIN_TYPE_UUID;
    const LoftsoundUUID driverInterface = LOFTSOUND_DRIVER_INTERFACE_UUID;
    void* object = factory ? factory(nullptr, &pluginType) : nullptr;
    void* driver = nullptr;
    // The object starts with a pointer to its function table, hence the cast to a pointer to a
    // pointer.
    if (!object ||
        (*static_cast<AudioServerPlugInDriverInterface**>(object))
                ->QueryInterface(object, driverInterface, &driver) != 0 ||
        !driver) {
        dlclose(plugIn->library);
        return fail("its factory gave no driver");
    }
    plugIn->driver = static_cast<AudioServerPlugInDriverRef>(driver);
    plugIn->table = *plugIn->driver;
    // Filled in before Initialize(), which receives the interface and may call back through it at
    // once. The plug-in's address stays the same when its unique_ptr is moved into the list.
    plugIn->host.impl = this;
    plugIn->host.plugIn = plugIn.get();
    plugIn->host.interface.PropertiesChanged = &HAL::Impl::propertiesChanged;
    if (const OSStatus status = plugIn->table->Initialize(plugIn->driver, &plugIn->host.interface);
        status != 0) {
        // Release() must come before dlclose(), since its code lives in the library.
        plugIn->table->Release(driver);
        dlclose(plugIn->library);
        return fail("it did not initialise (" + std::to_string(status) + ")");
    }

    // Held to the end, so other threads see the plug-in with all its objects or not at all. Until
    // this point globalOf is empty, and a notice sent during Initialize() is answered with
    // kAudioHardwareBadObjectError.
    std::lock_guard lock(mutex);
    LoadedPlugIn& p = *plugIn;
    p.globalOf[kAudioObjectPlugInObject] =
        newObject({ObjectType::plugIn, &p, kAudioObjectPlugInObject, {}, 0});
    const auto devices = readIDs(p, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
    for (AudioObjectID device : devices) {
        ObjectEntry entry{ObjectType::plugInDevice, &p, device, {}, 0};
        const AudioObjectPropertyAddress uidAddress{kAudioDevicePropertyDeviceUID,
                                                    kAudioObjectPropertyScopeGlobal, 0};
        LoftsoundStringRef uid = nullptr;
        UInt32 size = 0;
        if (p.table->GetPropertyData(p.driver, device, 0, &uidAddress, 0, nullptr, sizeof uid, &size, &uid) ==
                0 &&
            uid) {
            // The text is copied before the string is released. If the driver gives no UID, the
            // entry keeps an empty one and the device is still numbered.
            entry.uid.assign(uid->utf8, uid->length);
            LoftsoundStringRelease(uid);
        }
        p.globalOf[device] = newObject(entry);
        // An owned object that already has a number keeps it, so one listed under two devices does
        // not get two ids.
        for (AudioObjectID owned : readIDs(p, device, kAudioObjectPropertyOwnedObjects))
            if (!p.globalOf.count(owned))
                p.globalOf[owned] = newObject({ObjectType::plugInObject, &p, owned, {}, 0});
    }
    Log::info("audio: loaded plug-in " + where + " with " + std::to_string(devices.size()) + " devices");
    plugIns.push_back(std::move(plugIn));
}

OSStatus HAL::Impl::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses) {
    // The driver hands back the interface pointer it was given. The cast works only while that
    // interface sits at the start of PlugInHost.
    auto* self = reinterpret_cast<const PlugInHost*>(host);
    if (!self || !self->impl || !self->plugIn || (count && !addresses)) return kAudioHardwareBadObjectError;
    AudioObjectID global;
    {
        std::lock_guard lock(self->impl->mutex);
        const auto it = self->plugIn->globalOf.find(object);
        if (it == self->plugIn->globalOf.end()) return kAudioHardwareBadObjectError;
        // Copied out so that the lock ends before announce(), which takes the same mutex itself.
        global = it->second;
    }
    self->impl->announce(global, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
    return 0;
}

// Listeners are copied under the lock and called without it, so a listener can call back into the
// HAL. A copied listener is still called if its entry is removed in the meantime.
void HAL::Impl::announce(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
    std::vector<AudioObjectPropertyListener> matching;
    {
        std::lock_guard lock(mutex);
        for (const auto& [token, listener] : listeners)
            if (listener.first == object) matching.push_back(listener.second);
    }
    for (const auto& listener : matching)
        listener(object, addresses);
}

} // namespace loftsound
