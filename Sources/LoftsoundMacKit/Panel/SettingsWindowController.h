#pragma once

#include <QObject>
#include <QUrl>

#include <memory>

class QQuickView;

namespace loftsound {

// The settings window: built once around the settings view (with the audio controller and the
// permissions model), 640 by 600 and not resizable, titled with the edition's name, centred, and
// only hidden when closed, so the same window (with its tab state) shows again. Not shown until
// `showWindow`. Main thread only.
class SettingsWindowController : public QObject {
    Q_OBJECT

public:
    static constexpr int width = 640;
    static constexpr int height = 600;

    // The view is `root` when given and present in the resources, else the settings view, else a
    // plain page with the header.
    SettingsWindowController(QObject* audio, QObject* permissions, QUrl root = {}, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    QQuickView& window() { return *window_; }
    // Hands the view the event model (the event edition only); without one it shows no Event tab.
    void setEventModel(QObject* gala);
    // Shows the window (again), in front, as the key window.
    void showWindow();

private:
    std::unique_ptr<QQuickView> window_;
};

} // namespace loftsound
