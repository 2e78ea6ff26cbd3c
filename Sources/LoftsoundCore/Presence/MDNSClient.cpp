/*
 * Gives each connection state and each record group state a fixed lowercase word, through one
 * switch per enum.
 */
#include "LoftsoundCore/Presence/MDNSClient.h"

namespace loftsound {

const char* toString(MDNSClientState state) {
    switch (state) {
    case MDNSClientState::connecting:
        return "connecting";
    case MDNSClientState::registering:
        return "registering";
    case MDNSClientState::running:
        return "running";
    case MDNSClientState::collision:
        return "collision";
    case MDNSClientState::failure:
        return "failure";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; leaving out a
    // default case lets compilers warn when an enumerator is not handled.
    return "unknown";
}

const char* toString(MDNSGroupState state) {
    switch (state) {
    case MDNSGroupState::uncommitted:
        return "uncommitted";
    case MDNSGroupState::registering:
        return "registering";
    case MDNSGroupState::established:
        return "established";
    case MDNSGroupState::collision:
        return "collision";
    case MDNSGroupState::failure:
        return "failure";
    }
    return "unknown";
}

} // namespace loftsound
