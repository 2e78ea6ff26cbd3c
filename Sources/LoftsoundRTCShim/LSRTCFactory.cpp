/*
 * Makes a session factory only when GStreamer initialises and every listed element is installed.
 * The check runs on the first call and its verdict is kept for the life of the process, so an
 * element installed later goes unnoticed. Each call then adds its own null check on the device.
 */
#include "LoftsoundRTCShim/LSRTCFactory.h"

#include <gst/gst.h>

#include <mutex>

namespace loftsound {

RTCPeerConnectionFactory::RTCPeerConnectionFactory(std::shared_ptr<LSPushAudioDevice> audioDevice)
    : audioDevice_(std::move(audioDevice)) {}

namespace LSRTCFactory {

const std::vector<std::string>& requiredElements() {
    static const std::vector<std::string> names{
        "webrtcbin", "appsrc",     "appsink",      "audioconvert", "audioresample", "opusenc",
        "opusdec",   "rtpopuspay", "rtpopusdepay", "videoconvert", "videoscale",    "vp8enc",
        "rtpvp8pay", "capsfilter", "queue",        "fakesink",     "nicesrc",       "dtlssrtpenc"};
    return names;
}

std::shared_ptr<RTCPeerConnectionFactory>
factoryWithAudioDevice(std::shared_ptr<LSPushAudioDevice> audioDevice) {
    static std::once_flag once;
    static bool available = false;
    // Callers on other threads wait here until the first check ends, so `available` is settled
    // before it is read below.
    std::call_once(once, [] {
        if (!gst_init_check(nullptr, nullptr, nullptr)) return;
        available = true;
        for (const auto& name : requiredElements()) {
            GstElementFactory* factory = gst_element_factory_find(name.c_str());
            if (!factory) {
                available = false;
                break;
            }
            // The lookup hands back a reference, and only its existence matters here.
            gst_object_unref(factory);
        }
    });
    if (!available || !audioDevice) return nullptr;
    return std::make_shared<RTCPeerConnectionFactory>(std::move(audioDevice));
}

} // namespace LSRTCFactory
} // namespace loftsound
