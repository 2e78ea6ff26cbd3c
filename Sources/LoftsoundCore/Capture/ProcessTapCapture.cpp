/*
 * Lists the processes known to the hardware layer, each with the process responsible for it, and
 * supplies the provider through which the capture service makes its taps. The responsible process
 * comes from an optional system function found by name at run time, and the pid itself stands in
 * when there is none.
 */
#include "LoftsoundCore/Capture/ProcessTapCapture.h"

#include <dlfcn.h>

#include <mutex>

namespace loftsound {

namespace {
ProcessTapCapture::ResponsibleFunction lookUpResponsibleFunction() {
    static std::once_flag once;
    static ProcessTapCapture::ResponsibleFunction function = nullptr;
    // Runs once even with several threads calling, and a null result is kept too, so a failed
    // lookup is not repeated.
    std::call_once(once, [] {
        // Linux has no such function today; the lookup keeps the rule in one place if a system
        // library ever offers one.
        function = reinterpret_cast<ProcessTapCapture::ResponsibleFunction>(
            dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
    });
    return function;
}
} // namespace

int32_t ProcessTapCapture::responsiblePID(int32_t pid, ResponsibleFunction function) {
    // Taking the function as a parameter lets a caller supply its own instead of the looked-up
    // one.
    if (!function) return pid;
    int answer = function(pid);
    return answer < 1 ? pid : answer;
}

int32_t ProcessTapCapture::responsiblePID(int32_t pid) {
    return responsiblePID(pid, lookUpResponsibleFunction());
}

std::vector<AudioProcessInfo> ProcessTapCapture::availableProcesses(const HAL& hal) {
    std::vector<AudioProcessInfo> processes;
    for (AudioObjectID object : hal.processObjects()) {
        auto pid = hal.uint32(object, kAudioProcessPropertyPID);
        // An object without a readable pid is skipped, not reported as pid 0.
        if (!pid) continue;
        AudioProcessInfo info;
        info.objectID = object;
        info.pid = static_cast<int32_t>(*pid);
        info.bundleID = hal.string(object, kAudioProcessPropertyBundleID);
        auto running = hal.uint32(object, kAudioProcessPropertyIsRunningOutput);
        // An unreadable property counts as not running.
        info.isRunningOutput = running && *running != 0;
        info.responsiblePID = responsiblePID(info.pid);
        processes.push_back(std::move(info));
    }
    return processes;
}

CaptureTapProvider ProcessTapCapture::provider(HAL& hal) {
    CaptureTapProvider p;
    p.available = [] { return true; };
    // Makes the derived class, but through the inherited constructor, so capture behaves as in
    // HALCaptureTap.
    p.make = [&hal](std::shared_ptr<PCMPipe> pipe) -> std::unique_ptr<CaptureTap> {
        return std::make_unique<ProcessTapCapture>(std::move(pipe), hal);
    };
    p.systemOutputIsLoftsound = [&hal] { return systemOutputIsLoftsound(hal); };
    return p;
}

} // namespace loftsound
