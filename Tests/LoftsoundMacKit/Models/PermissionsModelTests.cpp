/*
 * Drives the permissions model through launches, later changes in the system's settings and a
 * restart, with a fake backend that records each request in order. The fixture keeps that backend
 * and one preferences file across launches, so a second launch sees both the system's earlier
 * answers and the stored note that screen recording was asked for. Microphone answers arrive from
 * another thread, so the tests process events before reading the resulting state. The last test
 * uses the real system backend and steers it by environment variables.
 */
#include "LoftsoundMacKit/App/AppTestSupport.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"
#include "LoftsoundMacKit/Models/PermissionsModel.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace loftsound {
namespace {

// Plays the system's side. Tests set the fields to choose what the system reports and compare the
// recorded calls exactly, including their order.
class FakePermissions final : public PermissionBackend {
public:
    Microphone mic = Microphone::notDetermined;
    bool micAnswer = true;
    bool screen = false;
    std::optional<std::string> relaunchFailure;
    std::vector<std::string> calls;

    Microphone microphoneStatus() override { return mic; }
    // The status changes before the answer is delivered, so a model that reads it from the
    // callback sees the new value. Joining means the callback has finished when this returns;
    // whatever it posted to the main thread still waits for the event loop.
    void requestMicrophone(std::function<void(bool)> answer) override {
        calls.push_back("requestMicrophone");
        mic = micAnswer ? Microphone::authorized : Microphone::denied;
        // The system answers on a thread of its own.
        std::thread([answer, granted = micAnswer] { answer(granted); }).join();
    }
    bool screenCaptureAllowed() override { return screen; }
    std::string screenCaptureProblem() override { return screen ? "" : "needs X11"; }
    // Leaves the screen field as it is, so a request in these tests counts as refused unless the
    // test had set it to true beforehand.
    void requestScreenCapture() override { calls.push_back("requestScreenCapture"); }
    bool openSettings(const std::string& section) override {
        calls.push_back("open " + section);
        return true;
    }
    // An empty result means the new instance started; a text is the reason it did not.
    std::optional<std::string> startNewInstance() override {
        calls.push_back("startNewInstance");
        return relaunchFailure;
    }
    void quit() override { calls.push_back("quit"); }
};

struct Fixture {
    // Declared first, so removed last: the preferences below write their file as they go.
    TempFolder temp;
    // Members are initialised in the order they are declared: the folder needs temp, and the file
    // needs the folder. Reordering them would read members not yet built.
    std::filesystem::path folder = temp.path();
    std::filesystem::path file = folder / "Loftsound.conf";
    // Shared with each model launched from the fixture, so the recorded calls and the microphone
    // answer outlive a single launch.
    std::shared_ptr<FakePermissions> backend = std::make_shared<FakePermissions>();
    Fixture() { test::qtApp(); }
    // One launch: a model over the preferences file, refreshed, then the launch requests.
    void launch(PermissionsModel*& out, std::unique_ptr<PreferenceStore>& store,
                std::unique_ptr<PermissionsModel>& model) {
        // The model is built over a reference to this store. Callers declare the store before the
        // model, so the model is destroyed first.
        store = std::make_unique<PreferenceStore>(file);
        model = std::make_unique<PermissionsModel>(backend, *store);
        // The states are read before the launch requests, which then ask only for what is still
        // open.
        model->refresh();
        model->requestMissingAtLaunch();
        // Runs what the microphone's answer queued from its own thread; without it the state
        // checked next could still be the old one.
        QCoreApplication::processEvents();
        out = model.get();
    }
};

TEST(PermissionsModel, FirstAndSecondLaunch) {
    Fixture f;
    {
        std::unique_ptr<PreferenceStore> store;
        std::unique_ptr<PermissionsModel> model;
        PermissionsModel* m = nullptr;
        f.launch(m, store, model);
        EXPECT_EQ(f.backend->calls, (std::vector<std::string>{"requestMicrophone", "requestScreenCapture"}));
        EXPECT_EQ(m->microphone(), PermissionsModel::State::granted);
        // Refused (never granted): missing from now on, with the reason.
        EXPECT_EQ(m->screenRecording(), PermissionsModel::State::missing);
        EXPECT_EQ(m->screenRecordingProblem(), "needs X11");
        EXPECT_FALSE(m->allGranted());
        // Writes the asked flag to the file before the second launch opens a new store on it.
        store->sync();
    }
    f.backend->calls.clear();
    std::unique_ptr<PreferenceStore> store;
    std::unique_ptr<PermissionsModel> model;
    PermissionsModel* m = nullptr;
    f.launch(m, store, model);
    // Nothing is asked again: the microphone is already authorized, and the stored flag stops a
    // second screen request although the screen is still refused.
    EXPECT_TRUE(f.backend->calls.empty());
    EXPECT_EQ(store->boolValue(Preferences::askedScreenRecording), true);
    EXPECT_EQ(m->screenRecording(), PermissionsModel::State::missing);
}

TEST(PermissionsModel, DeniedMicrophoneAndGrantedScreen) {
    Fixture f;
    f.backend->mic = PermissionBackend::Microphone::denied;
    f.backend->screen = true;
    std::unique_ptr<PreferenceStore> store;
    std::unique_ptr<PermissionsModel> model;
    PermissionsModel* m = nullptr;
    f.launch(m, store, model);
    EXPECT_TRUE(f.backend->calls.empty()); // nothing to ask
    EXPECT_EQ(m->microphone(), PermissionsModel::State::missing);
    EXPECT_EQ(m->screenRecording(), PermissionsModel::State::granted);
    // The flag records a request, not a grant: the screen was allowed from the start, so nothing
    // was asked and nothing stored.
    EXPECT_FALSE(store->boolValue(Preferences::askedScreenRecording));
    QSignalSpy mic(m, &PermissionsModel::microphoneChanged);
    QSignalSpy screen(m, &PermissionsModel::screenRecordingChanged);
    m->refresh();
    EXPECT_EQ(mic.count() + screen.count(), 0); // unchanged states never notify
    // Allowed later in the system's settings: the microphone alone changes, and with it allGranted.
    QSignalSpy all(m, &PermissionsModel::allGrantedChanged);
    f.backend->mic = PermissionBackend::Microphone::authorized;
    m->refresh();
    EXPECT_TRUE(m->allGranted());
    EXPECT_EQ(mic.count(), 1);
    EXPECT_EQ(screen.count(), 0);
    EXPECT_EQ(all.count(), 1);
    m->openMicrophoneSettings();
    // The list was still empty before this call. A denied microphone leads to the settings pane,
    // with no new prompt.
    EXPECT_EQ(f.backend->calls, std::vector<std::string>{"open Privacy_Microphone"});
}

TEST(PermissionsModel, SettingsActions) {
    Fixture f;
    PreferenceStore store(f.file);
    PermissionsModel model(f.backend, store);
    // Only refreshed, without the launch requests, so both permissions are still unasked when the
    // actions below run.
    model.refresh();
    // Never asked: the screen request, then the pane; afterwards the pane only.
    model.openScreenRecordingSettings();
    EXPECT_EQ(f.backend->calls,
              (std::vector<std::string>{"requestScreenCapture", "open Privacy_ScreenCapture"}));
    f.backend->calls.clear();
    model.openScreenRecordingSettings();
    // The first call stored that the screen was asked for, so the same action now skips the
    // request even though access is still refused.
    EXPECT_EQ(f.backend->calls, std::vector<std::string>{"open Privacy_ScreenCapture"});
    // Microphone not asked yet: the system prompt instead of the pane.
    f.backend->calls.clear();
    model.openMicrophoneSettings();
    // The answer came from another thread; its effect on the model must be processed before the
    // state is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.backend->calls, std::vector<std::string>{"requestMicrophone"});
    EXPECT_EQ(model.microphone(), PermissionsModel::State::granted);
}

TEST(PermissionsModel, RestartQuitsOnlyAfterTheNewInstanceStarted) {
    Fixture f;
    PreferenceStore store(f.file);
    PermissionsModel model(f.backend, store);
    // Marks the current end of the log, so lines written by earlier tests are not counted.
    const size_t logFrom = test::logLineCount();
    f.backend->relaunchFailure = "no such file";
    model.restartApp();
    EXPECT_EQ(f.backend->calls, std::vector<std::string>{"startNewInstance"});
    auto lines = test::logLinesSince(logFrom);
    // Stops the test on a wrong count, because the checks below index the second line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(test::messageOf(lines[1]), "relaunch failed: no such file");
    EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
    f.backend->relaunchFailure.reset();
    model.restartApp();
    // Calls are not cleared between the attempts: the list is now startNewInstance from the
    // failure, then startNewInstance and quit from the success.
    EXPECT_EQ(f.backend->calls.back(), "quit");
}

TEST(PermissionsModel, SystemBackendNamesWaylandAsTheReason) {
    // One backend object is kept while the session type changes below, so the answer must follow
    // the environment at the time of the question.
    const auto system = PermissionBackend::system();
    ::setenv("DISPLAY", ":0", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_TRUE(system->screenCaptureAllowed());
    EXPECT_EQ(system->microphoneStatus(), PermissionBackend::Microphone::authorized);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    EXPECT_FALSE(system->screenCaptureAllowed());
    EXPECT_NE(system->screenCaptureProblem().find("Wayland"), std::string::npos);
}

} // namespace
} // namespace loftsound
