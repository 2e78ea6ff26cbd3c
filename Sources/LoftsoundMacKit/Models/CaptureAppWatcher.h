#pragma once

#include "LoftsoundMacKit/Models/CaptureApp.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace loftsound {

class SerialQueue;

// Keeps the list of capturable apps current without ever waiting on the sound server on the main
// thread: every announced change (and the first use) schedules one listing on a worker queue, and
// the result is carried back to the main thread, where `apps()` reads it at no cost. Changes that
// arrive while a listing is queued fold into it.
class CaptureAppWatcher : public QObject {
    Q_OBJECT

public:
    // Lists the apps; may block on the sound server (runs on the worker queue only).
    using Lister = std::function<std::vector<CaptureApp>()>;

    explicit CaptureAppWatcher(Lister lister, QObject* parent = nullptr);
    ~CaptureAppWatcher() override;

    // Any thread: the sound server announced a change of its playback streams.
    void invalidate();
    // Main thread: the latest listing (empty before the first one arrived).
    const std::vector<CaptureApp>& apps() const { return apps_; }

    // The machine's sound server: streams from the PulseAudio backend, process objects from the
    // shared audio layer, relisted on the backend's change events.
    static std::unique_ptr<CaptureAppWatcher> soundServer(QObject* parent = nullptr);
    // The blocking listing that `soundServer` uses.
    static std::vector<CaptureApp> listSoundServer();

signals:
    void appsChanged();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<SerialQueue> queue_;
    std::vector<CaptureApp> apps_;
};

} // namespace loftsound
