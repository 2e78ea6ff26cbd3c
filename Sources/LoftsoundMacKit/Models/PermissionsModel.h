#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace loftsound {

class PreferenceStore;

// What the machine grants the application, behind a narrow interface so tests drive it with a fake.
class PermissionBackend {
public:
    enum class Microphone { authorized, notDetermined, denied };

    virtual ~PermissionBackend() = default;
    virtual Microphone microphoneStatus() = 0;
    // Asks for the microphone; `answer` (granted or not) may run on any thread.
    virtual void requestMicrophone(std::function<void(bool granted)> answer) = 0;
    // Whether screen video can be captured now (never prompts).
    virtual bool screenCaptureAllowed() = 0;
    // Why it cannot, for the views ("" when it can or there is nothing to say).
    virtual std::string screenCaptureProblem() = 0;
    // Asks for screen capture without waiting for the answer.
    virtual void requestScreenCapture() = 0;
    // Opens the settings for a section ("Privacy_Microphone", "Privacy_ScreenCapture"); false when
    // there is nothing to open.
    virtual bool openSettings(const std::string& section) = 0;
    // Starts a new instance of this application; its failure text, or absent when it started.
    virtual std::optional<std::string> startNewInstance() = 0;
    // Asks this application to quit (on the main thread).
    virtual void quit() = 0;

    // This machine: the sound server needs no permission for the microphone; screen capture works
    // in an X11 session and not under Wayland, whose compositor keeps other clients' windows from
    // X11 capture.
    static std::shared_ptr<PermissionBackend> system();
};

// Which of the two permissions the application has, asked for once at launch; main thread only.
class PermissionsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int microphone READ qMicrophone NOTIFY microphoneChanged)
    Q_PROPERTY(int screenRecording READ qScreenRecording NOTIFY screenRecordingChanged)
    Q_PROPERTY(QString screenRecordingProblem READ qScreenRecordingProblem NOTIFY screenRecordingChanged)
    Q_PROPERTY(bool allGranted READ allGranted NOTIFY allGrantedChanged)

public:
    enum class State { granted, notAsked, missing };
    Q_ENUM(State)

    PermissionsModel(std::shared_ptr<PermissionBackend> backend, PreferenceStore& preferences,
                     QObject* parent = nullptr);

    State microphone() const { return microphone_; }
    State screenRecording() const { return screenRecording_; }
    bool allGranted() const { return microphone_ == State::granted && screenRecording_ == State::granted; }
    const std::string& screenRecordingProblem() const { return screenProblem_; }

    Q_INVOKABLE void refresh();
    // Launch: the microphone prompt first, the screen request once it is answered.
    Q_INVOKABLE void requestMissingAtLaunch();
    Q_INVOKABLE void openMicrophoneSettings();
    Q_INVOKABLE void openScreenRecordingSettings();
    // Starts a new instance and quits, only once that start succeeded (a failed start is logged and
    // this instance keeps running, so the user is not left without the application).
    Q_INVOKABLE void restartApp();

    int qMicrophone() const { return int(microphone_); }
    int qScreenRecording() const { return int(screenRecording_); }
    QString qScreenRecordingProblem() const { return QString::fromStdString(screenProblem_); }

signals:
    void microphoneChanged();
    void screenRecordingChanged();
    void allGrantedChanged();

private:
    void requestMicrophone(std::function<void()> then = {});
    void requestScreenRecordingOnce();
    void open(const std::string& section);

    std::shared_ptr<PermissionBackend> backend_;
    PreferenceStore& preferences_;
    State microphone_ = State::notAsked;
    State screenRecording_ = State::notAsked;
    std::string screenProblem_;
};

} // namespace loftsound
