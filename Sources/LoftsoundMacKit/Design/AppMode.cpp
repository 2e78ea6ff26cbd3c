/*
 * Holds the fixed texts and symbols of the two listening modes in one static table and converts
 * each row to a map that QML can read.
 */
#include "LoftsoundMacKit/Design/AppMode.h"

#include <QVariantMap>

namespace loftsound {

const std::array<AppModeInfo, 2>& allAppModes() {
    // Rows follow the enumerators' order, so row 0 is mode 0. They point at string literals, which
    // live as long as the process.
    static const std::array<AppModeInfo, 2> modes{{
        {AppMode::communicator, "Communicator", "headphones", "Each device on its own, as live as it gets",
         "Any number of devices, each as live as it can be, not in step with each other. Lossless, ~20 ms, "
         "mic back to the computer."},
        {AppMode::broadcast, "Broadcast", "dot.radiowaves.left.and.right",
         "All devices in step, the same moment",
         "Every phone, tablet and TV plays the same moment, to the millisecond, after a shared delay."},
    }};
    return modes;
}

QVariantList AppModes::all() const {
    QVariantList list;
    // Rebuilt on each call; the property is CONSTANT, so the table must not change at run time.
    for (const auto& info : allAppModes())
        list.push_back(QVariantMap{{"mode", int(info.mode)},
                                   {"title", QString::fromUtf8(info.title)},
                                   {"symbol", QString::fromUtf8(info.symbol)},
                                   {"shortLine", QString::fromUtf8(info.shortLine)},
                                   {"description", QString::fromUtf8(info.description)}});
    return list;
}

} // namespace loftsound
