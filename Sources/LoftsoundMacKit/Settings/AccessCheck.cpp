/*
 * Settles a new host label in two stages. The apply method judges the draft at once and, if it is
 * valid and new, starts a detached thread for the slow probe; the answer returns through the
 * application's event queue to finish, which hands the label over or records it as taken. A
 * generation number travels with the probe and ties its answer to the apply that asked.
 */
#include "LoftsoundMacKit/Settings/AccessCheck.h"

#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundMacKit/Settings/SettingsText.h"

#include <QCoreApplication>
#include <QVariant>

#include <mutex>
#include <thread>

namespace loftsound {

namespace {

std::mutex probeMutex;
AccessCheck::Probe probeOverride;

// Returns a copy made under the lock, so a running check keeps its probe when setProbe swaps the
// override.
AccessCheck::Probe currentProbe() {
    std::lock_guard lock(probeMutex);
    if (probeOverride) return probeOverride;
    return
        [](const QString& label) { return MDNSHostAlias::isTakenByAnotherDevice(label.toStdString(), 1.5); };
}

} // namespace

AccessCheck::AccessCheck(QObject* parent) : QObject(parent) {}

void AccessCheck::setProbe(Probe probe) {
    std::lock_guard lock(probeMutex);
    probeOverride = std::move(probe);
}

void AccessCheck::apply(const QString& draft) {
    const QString label = SettingsText::normalisedLabel(draft);
    const QString current = audio_ ? audio_->property("hostLabel").toString() : QString();
    takenLabel_.clear();
    // A new apply supersedes any check still running.
    const std::uint64_t generation = ++generation_;
    checking_ = false;
    isInvalid_ = !SettingsText::isValidLabel(label);
    // The current label needs no probe, and skipping it also clears an earlier invalid or taken
    // state.
    if (isInvalid_ || label == current) {
        emit changed();
        return;
    }
    checking_ = true;
    emit changed();
    QPointer<AccessCheck> self(this);
    std::thread([self, generation, label, probe = currentProbe()] {
        const bool taken = probe(label);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, label, taken] {
                // The pointer is tested here, in the queued call, because the object may have been
                // destroyed while the probe ran.
                if (self) self->finish(generation, label, taken);
            },
            Qt::QueuedConnection);
    }).detach();
}

void AccessCheck::finish(std::uint64_t generation, const QString& label, bool taken) {
    if (generation != generation_) return;
    checking_ = false;
    if (taken)
        takenLabel_ = label;
    else if (audio_)
        QMetaObject::invokeMethod(audio_, "setHostLabel", Q_ARG(QString, label));
    emit changed();
}

} // namespace loftsound
