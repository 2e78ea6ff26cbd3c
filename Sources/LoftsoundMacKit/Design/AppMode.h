#pragma once

#include <QObject>
#include <QVariantList>

#include <array>

namespace loftsound {

// The two listening modes, in the order the mode switch shows them. Broadcast is current exactly
// while the options' synced playback is on.
enum class AppMode { communicator, broadcast };

struct AppModeInfo {
    AppMode mode;
    const char* title;
    const char* symbol;
    const char* shortLine;   // compact form
    const char* description; // regular form
};

const std::array<AppModeInfo, 2>& allAppModes();

// The modes for the views ("Loftsound.Design" singleton `AppModes`): each as a map with "mode"
// (0 or 1), "title", "symbol", "shortLine" and "description".
class AppModes : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList all READ all CONSTANT)

public:
    using QObject::QObject;
    QVariantList all() const;
};

} // namespace loftsound
