#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickView;

namespace loftsound {

class PanelClock;

// The models the panel binds to, as objects with the models' properties and invokables (the audio
// controller, the pairing model, the permissions model).
struct PanelModels {
    QObject* audio = nullptr;
    QObject* pairing = nullptr;
    QObject* permissions = nullptr;
    // The event model, in the event edition only: the settings window shows its Event tab with it.
    QObject* gala = nullptr;
};

// Makes the panel's QML importable as "Loftsound.Panel" (with the design kit); once per process.
void installPanelTypes(QQmlEngine& engine);

// The quick panel's window and the few actions its views call on their host: the change-only mode
// selection, the copy of the pairing link, opening the settings window and quitting (the last two
// are signals the tray turns into its own actions). Main thread only.
class QuickPanel : public QObject {
    Q_OBJECT

public:
    // `clock` drives the pairing countdown; a ticking wall clock when absent.
    explicit QuickPanel(PanelModels models, PanelClock* clock = nullptr, QObject* parent = nullptr);
    ~QuickPanel() override;

    QQuickView& window() { return *window_; }
    QQuickItem* root() const;
    const PanelModels& models() const { return models_; }

    // Refreshes the three models, in the order audio, pairing, permissions.
    void refreshModels();

    // Switches to `mode` (0 Communicator, 1 Broadcast) only when it is not the current one.
    Q_INVOKABLE void selectMode(int mode);
    // Puts the pairing link on the clipboard as plain text; false, with the clipboard untouched,
    // when there is no link.
    Q_INVOKABLE bool copyLink();
    Q_INVOKABLE void openSettings() { emit openSettingsRequested(); }
    Q_INVOKABLE void quit() { emit quitRequested(); }

signals:
    void openSettingsRequested();
    // Escape was pressed in the panel.
    void closeRequested();
    void quitRequested();

private:
    PanelModels models_;
    PanelClock* clock_;
    std::unique_ptr<PanelClock> ownClock_;
    std::unique_ptr<QQuickView> window_;
};

} // namespace loftsound
