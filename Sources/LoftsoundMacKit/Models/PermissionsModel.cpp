/*
 * Turns what the machine grants into two cached states, microphone and screen, that views can bind
 * to. The backend gives live answers, while refresh is the one place that copies them into the
 * model and emits the change signals. Whether the screen was already requested is kept in the
 * preferences rather than in the backend, so "not asked" and "missing" stay distinct across
 * launches. Microphone answers are queued to the application's thread before they touch the model,
 * so that path needs a running event loop.
 */
#include "LoftsoundMacKit/Models/PermissionsModel.h"

#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/App/Preferences.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>

#include <cstdlib>

namespace loftsound {

namespace {

class SystemPermissions final : public PermissionBackend {
public:
    Microphone microphoneStatus() override { return Microphone::authorized; }
    // Answers synchronously, inside the call; PermissionsModel still handles the answer later,
    // because it queues it.
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    // Derived from the reason text, so the yes/no answer and the explanation cannot disagree: an
    // empty reason means allowed.
    bool screenCaptureAllowed() override { return screenCaptureProblem().empty(); }
    std::string screenCaptureProblem() override {
        const char* type = std::getenv("XDG_SESSION_TYPE");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // Tested before DISPLAY because a Wayland session commonly sets DISPLAY too, for its X11
        // compatibility server. Either variable is enough, and an empty WAYLAND_DISPLAY counts as
        // unset.
        if ((type && std::string(type) == "wayland") || (wayland && *wayland))
            return "Screen video needs an X11 session: this Wayland session does not let other programs' "
                   "windows be captured. Log in with an X11 session to share the screen.";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return "Screen video needs a display: none is open.";
        return {};
    }
    void requestScreenCapture() override {} // X11 asks nobody; Wayland offers no such request here
    bool openSettings(const std::string&) override { return false; }
    std::optional<std::string> startNewInstance() override {
        const QString program = QCoreApplication::applicationFilePath();
        if (program.isEmpty()) return "the application's path is unknown";
        // The first argument is the program itself, which startDetached supplies again, so only
        // those after it are passed on.
        if (!QProcess::startDetached(program, QCoreApplication::arguments().mid(1)))
            return "could not start " + program.toStdString();
        return std::nullopt;
    }
    void quit() override { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit); }
};

} // namespace

std::shared_ptr<PermissionBackend> PermissionBackend::system() {
    return std::make_shared<SystemPermissions>();
}

// The preferences are held by reference and must outlive the model. Nothing is queried here: both
// states read notAsked until the first refresh.
PermissionsModel::PermissionsModel(std::shared_ptr<PermissionBackend> backend, PreferenceStore& preferences,
                                   QObject* parent)
    : QObject(parent), backend_(std::move(backend)), preferences_(preferences) {}

void PermissionsModel::refresh() {
    State microphone = State::missing;
    switch (backend_->microphoneStatus()) {
    case PermissionBackend::Microphone::authorized:
        microphone = State::granted;
        break;
    case PermissionBackend::Microphone::notDetermined:
        microphone = State::notAsked;
        break;
    case PermissionBackend::Microphone::denied:
        microphone = State::missing;
        break;
    }
    // The backend only reports allowed or not, so the stored flag decides what "not allowed"
    // means: missing once a request was made, notAsked before. A preference never stored counts as
    // not asked.
    const bool asked = preferences_.boolValue(Preferences::askedScreenRecording).value_or(false);
    const State screen = backend_->screenCaptureAllowed() ? State::granted
                         : asked                          ? State::missing
                                                          : State::notAsked;
    std::string problem = screen == State::granted ? std::string() : backend_->screenCaptureProblem();
    // Taken before the fields change, since allGranted reads them. With the screen granted and the
    // microphone going from missing to granted, it is false here and true at the end, so
    // allGrantedChanged fires once.
    const bool wasAllGranted = allGranted();
    if (microphone != microphone_) {
        microphone_ = microphone;
        emit microphoneChanged();
    }
    // The reason is compared too: the state can stay missing while its text changes, and both
    // properties share this signal.
    if (screen != screenRecording_ || problem != screenProblem_) {
        screenRecording_ = screen;
        screenProblem_ = std::move(problem);
        emit screenRecordingChanged();
    }
    if (allGranted() != wasAllGranted) emit allGrantedChanged();
}

void PermissionsModel::requestMicrophone(std::function<void()> then) {
    // The model may be destroyed before the answer arrives, so the callback holds a guarded
    // pointer and is queued on the application object instead of on the model. `then` runs whether
    // access was granted or denied, after the refresh, and even if the model is gone.
    QPointer<PermissionsModel> self(this);
    QObject* context = QCoreApplication::instance();
    backend_->requestMicrophone([self, context, then = std::move(then)](bool granted) {
        // The answer may come on any thread: the model is touched on the main one.
        QMetaObject::invokeMethod(
            context,
            [self, then, granted] {
                AppLog::info(std::string("microphone permission: ") + (granted ? "granted" : "denied"));
                if (self) self->refresh();
                if (then) then();
            },
            Qt::QueuedConnection);
    });
}

void PermissionsModel::requestScreenRecordingOnce() {
    if (backend_->screenCaptureAllowed()) return;
    if (preferences_.boolValue(Preferences::askedScreenRecording).value_or(false)) return;
    // Stored before the refresh below, which would otherwise still report notAsked. Access that is
    // already allowed returns earlier and leaves the flag unset.
    preferences_.set(Preferences::askedScreenRecording, true);
    AppLog::info("requesting screen recording permission");
    backend_->requestScreenCapture();
    refresh();
}

void PermissionsModel::requestMissingAtLaunch() {
    QPointer<PermissionsModel> self(this);
    // Carries its own guard because requestMicrophone calls it even when the model no longer
    // exists.
    auto screenStep = [self] {
        if (self) self->requestScreenRecordingOnce();
    };
    if (backend_->microphoneStatus() == PermissionBackend::Microphone::notDetermined)
        requestMicrophone(screenStep);
    else
        screenStep();
}

void PermissionsModel::openMicrophoneSettings() {
    if (microphone_ == State::notAsked) {
        // The cached state moves only in refresh, so the live status is checked to avoid prompting
        // again after an answer. In this state the prompt takes the place of the settings page.
        if (backend_->microphoneStatus() == PermissionBackend::Microphone::notDetermined) requestMicrophone();
        return;
    }
    open("Privacy_Microphone");
}

void PermissionsModel::openScreenRecordingSettings() {
    // The request refreshes the cached state itself; the settings are opened afterwards in either
    // case.
    if (screenRecording_ == State::notAsked) requestScreenRecordingOnce();
    open("Privacy_ScreenCapture");
}

void PermissionsModel::open(const std::string& section) {
    backend_->openSettings(section);
}

void PermissionsModel::restartApp() {
    AppLog::info("restarting at the user's request");
    if (const auto failure = backend_->startNewInstance()) {
        AppLog::error("relaunch failed: " + *failure);
        return;
    }
    backend_->quit();
}

} // namespace loftsound
