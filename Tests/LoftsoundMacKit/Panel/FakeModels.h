/*
 * Provides passive replacements for the audio, pairing, permissions and event models that views
 * bind to by property and method name. Data flows in one direction: a test assigns fields and
 * calls publish, which emits the one signal shared by the changeable properties, so their bindings
 * are read again. Actions flow the other way: a view's call is appended as text to that object's
 * log, and the fields stay as they were. A view that should react to its own action therefore
 * needs the test to change the field and publish.
 */
#pragma once

// Stand-ins for the models with the same property and operation names, recording every call the
// views make. Tests and the screenshot program set their fields directly.

#include "LoftsoundCore/QR/QRImage.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <string>
#include <vector>

namespace loftsound::test {

// Keeps calls in the order they were made, as plain text that tests compare literally. Changing
// the format of a recorded string breaks those comparisons.
class CallLog {
public:
    void record(std::string call) { calls.push_back(std::move(call)); }
    std::vector<std::string> calls;
};

// The setters below are separate invokable methods, not the properties' write functions. A view
// that assigns a property directly changes the field and emits the signal but leaves no log entry;
// a view that calls the method does the reverse. Assigning a field from C++ does neither, hence
// publish.
class FakeAudio : public QObject {
    Q_OBJECT
    // The options record's fields the panel reads, flat as the audio controller publishes them.
    Q_PROPERTY(bool syncEnabled MEMBER syncEnabled NOTIFY changed)
    Q_PROPERTY(int syncDelayMs MEMBER syncDelayMs NOTIFY changed)
    Q_PROPERTY(bool isRunning MEMBER isRunning NOTIFY changed)
    Q_PROPERTY(QString statusText MEMBER statusText NOTIFY changed)
    Q_PROPERTY(bool isMicLive MEMBER isMicLive NOTIFY changed)
    Q_PROPERTY(bool isSoundMuted MEMBER isSoundMuted NOTIFY changed)
    Q_PROPERTY(int captureHealth MEMBER captureHealth NOTIFY changed)
    Q_PROPERTY(QVariantList syncListeners MEMBER syncListeners NOTIFY changed)
    Q_PROPERTY(QVariant syncSpreadMs MEMBER syncSpreadMs NOTIFY changed)
    Q_PROPERTY(int autoSyncState MEMBER autoSyncState NOTIFY changed)
    Q_PROPERTY(QString autoSyncText MEMBER autoSyncText NOTIFY changed)
    Q_PROPERTY(QVariantList autoSyncResults MEMBER autoSyncResults NOTIFY changed)
    Q_PROPERTY(QString syncCodec MEMBER syncCodec NOTIFY changed)
    Q_PROPERTY(bool isSyncTesting MEMBER isSyncTesting NOTIFY changed)
    Q_PROPERTY(double syncLoadMbps MEMBER syncLoadMbps NOTIFY changed)
    Q_PROPERTY(bool lowDataMode MEMBER lowDataMode NOTIFY changed)
    Q_PROPERTY(bool openAccess MEMBER openAccess NOTIFY changed)
    Q_PROPERTY(QString hostLabel MEMBER hostLabel NOTIFY changed)
    Q_PROPERTY(QString hostStatus MEMBER hostStatus NOTIFY changed)
    Q_PROPERTY(QString ipAddress MEMBER ipAddress NOTIFY changed)
    Q_PROPERTY(double micGainPercent MEMBER micGainPercent NOTIFY changed)
    Q_PROPERTY(double outputGainPercent MEMBER outputGainPercent NOTIFY changed)
    Q_PROPERTY(bool isMicTestRunning MEMBER isMicTestRunning NOTIFY changed)
    Q_PROPERTY(QVariantList receivers MEMBER receivers NOTIFY changed)
    // Sources and video.
    Q_PROPERTY(QVariantList captureApps MEMBER captureApps NOTIFY changed)
    Q_PROPERTY(QStringList capturedAppIDs MEMBER capturedAppIDs NOTIFY changed)
    Q_PROPERTY(int videoQuality MEMBER videoQuality NOTIFY changed)
    Q_PROPERTY(bool videoPerDevice MEMBER videoPerDevice NOTIFY changed)
    Q_PROPERTY(bool tvScreen MEMBER tvScreen NOTIFY changed)
    Q_PROPERTY(bool hevcVideo MEMBER hevcVideo NOTIFY changed)

public:
    CallLog log;
    bool syncEnabled = false;
    int syncDelayMs = 500;
    bool isRunning = true;
    QString statusText = "Communicator \u00b7 ready to pair";
    bool isMicLive = false;
    bool isSoundMuted = false;
    int captureHealth = 0;
    // Entries are maps in the shape that listener() builds.
    QVariantList syncListeners;
    // Starts as an invalid variant, which QML sees as undefined. This keeps "no measurement" apart
    // from a measured spread of 0.
    QVariant syncSpreadMs;
    int autoSyncState = 0; // 0 idle, 1 running, 2 finished, 3 failed
    QString autoSyncText;
    QVariantList autoSyncResults;
    QString syncCodec = "pcm";
    bool isSyncTesting = false;
    double syncLoadMbps = 0;
    bool lowDataMode = false;
    bool openAccess = false;
    QString hostLabel = "studio";
    QString hostStatus = "active";
    // Holds a whole address with scheme and port, not a bare IP, so a view can show it unchanged.
    QString ipAddress = "https://192.168.1.20:7789";
    double micGainPercent = 100;
    double outputGainPercent = 100;
    bool isMicTestRunning = false;
    QVariantList receivers;
    QVariantList captureApps;
    QStringList capturedAppIDs;
    int videoQuality = 1080;
    bool videoPerDevice = false;
    bool tvScreen = false;
    bool hevcVideo = false;

    // Tells the views that fields changed.
    void publish() { emit changed(); }

    // The keys are looked up by name from the views, so a misspelt one gives undefined there, not
    // a build error.
    static QVariantMap app(const QString& id, const QString& name) { return {{"id", id}, {"name", name}}; }

    // The delay is a variant so that a listener without a measurement can be given an invalid
    // value; the latency is a plain number and must be known.
    static QVariantMap listener(const QString& id, const QString& name, QVariant heardBehindMs,
                                double latencyMs) {
        return {{"id", id}, {"name", name}, {"heardBehindMs", heardBehindMs}, {"latencyMs", latencyMs}};
    }

    // The prefix tells this refresh from those of the other fakes, which have a method of the same
    // name.
    Q_INVOKABLE void refresh() { log.record("audio.refresh"); }
    Q_INVOKABLE void toggleMic() { log.record("toggleMic"); }
    Q_INVOKABLE void toggleSound() { log.record("toggleSound"); }
    Q_INVOKABLE void setSyncEnabled(bool on) {
        // The value is spelled out as true or false, so a test can tell a switch turned on from
        // one turned off without reading the field.
        log.record(on ? "setSyncEnabled(true)" : "setSyncEnabled(false)");
    }
    Q_INVOKABLE void runAutoSync() { log.record("runAutoSync"); }
    Q_INVOKABLE void tightenSync() { log.record("tightenSync"); }
    Q_INVOKABLE void toggleSyncTest() { log.record("toggleSyncTest"); }
    Q_INVOKABLE void setSyncDelay(int ms) { log.record("setSyncDelay(" + std::to_string(ms) + ")"); }
    Q_INVOKABLE void setSyncCodec(const QString& codec) {
        log.record("setSyncCodec(" + codec.toStdString() + ")");
    }
    Q_INVOKABLE void setSyncLatency(double ms, const QString& id) {
        // %g drops trailing zeros, so 120.0 is recorded as "setSyncLatency(120, id)" and 12.5
        // keeps its fraction. It keeps six significant digits, so longer values are rounded in the
        // log. The id is appended separately, outside the format string.
        log.record(QString::asprintf("setSyncLatency(%g, ", ms).toStdString() + id.toStdString() + ")");
    }
    Q_INVOKABLE void toggleRun() { log.record("toggleRun"); }
    Q_INVOKABLE void toggleMicTest() { log.record("toggleMicTest"); }
    Q_INVOKABLE void playTestTone() { log.record("playTestTone"); }
    Q_INVOKABLE void setLowDataMode(bool on) {
        log.record(on ? "setLowDataMode(true)" : "setLowDataMode(false)");
    }
    Q_INVOKABLE void setOpenAccess(bool on) {
        log.record(on ? "setOpenAccess(true)" : "setOpenAccess(false)");
    }
    // Reports success for any label, an empty one included, and leaves hostLabel alone; the
    // refusal path of a view cannot be reached through this fake.
    Q_INVOKABLE bool setHostLabel(const QString& label) {
        log.record("setHostLabel(" + label.toStdString() + ")");
        return true;
    }
    Q_INVOKABLE void captureWholeMachine() { log.record("captureWholeMachine"); }
    Q_INVOKABLE void setCapture(const QString& appID, bool on) {
        // Turning on the app "player" is recorded as "setCapture(player, true)". The list of
        // captured ids is not touched, so a test updates it itself.
        log.record("setCapture(" + appID.toStdString() + (on ? ", true)" : ", false)"));
    }
    Q_INVOKABLE void setVideoPerDevice(bool on) {
        log.record(on ? "setVideoPerDevice(true)" : "setVideoPerDevice(false)");
    }
    Q_INVOKABLE void chooseVideoPreset(int maxHeight) {
        log.record("chooseVideoPreset(" + std::to_string(maxHeight) + ")");
    }
    Q_INVOKABLE void setTVScreen(bool on) { log.record(on ? "setTVScreen(true)" : "setTVScreen(false)"); }
    Q_INVOKABLE void setHEVCVideo(bool on) { log.record(on ? "setHEVCVideo(true)" : "setHEVCVideo(false)"); }

signals:
    void changed();
};

// Code, address, image and link are independent fields here; nothing derives one from another. A
// test that needs them to agree has to set them together, for example by passing the link to
// render().
class FakePairing : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code MEMBER code NOTIFY changed)
    Q_PROPERTY(QDateTime codeExpiresAt MEMBER codeExpiresAt NOTIFY changed)
    Q_PROPERTY(QString address MEMBER address NOTIFY changed)
    Q_PROPERTY(QImage qrImage MEMBER qrImage NOTIFY changed)
    Q_PROPERTY(bool openAccess MEMBER openAccess NOTIFY changed)
    Q_PROPERTY(double codeLifetime MEMBER codeLifetime CONSTANT)

public:
    CallLog log;
    QString code = "042817";
    // Counted from the moment this object is created and equal to codeLifetime, so a countdown
    // begins close to full. A test or screenshot that needs a fixed remaining time must set it
    // again.
    QDateTime codeExpiresAt = QDateTime::currentDateTimeUtc().addSecs(600);
    QString address = "https://studio.local:7789";
    QImage qrImage;
    bool openAccess = false;
    // Declared constant, so bindings are not told of a change and publish does not refresh it. Set
    // it before the view is loaded.
    double codeLifetime = 600;
    QString link = "https://192.168.1.20:7789/?p=Zq3xV9aKp2";

    void publish() { emit changed(); }

    // The QR code of `text` as the pairing model renders it: 8 pixels per module, no margin.
    static QImage render(const std::string& text) {
        // A symbol of 25 modules a side becomes 200 by 200 pixels. If the text cannot be rendered,
        // the result is a null image.
        const auto grey = QRImage::render(text, 8, 0);
        if (!grey) return {};
        // This image only points at the pixels owned by grey, and the row length is passed because
        // it need not equal the width. The copy returned below owns its pixels; returning this one
        // would leave it pointing at freed memory.
        QImage image(grey->pixels.data(), grey->width, grey->height, grey->bytesPerRow,
                     QImage::Format_Grayscale8);
        return image.copy();
    }

    Q_INVOKABLE void refresh() { log.record("pairing.refresh"); }
    // Leaves the code and its expiry unchanged; a test that wants to show a renewal sets both and
    // publishes.
    Q_INVOKABLE void renewCode() { log.record("renewCode"); }
    // A method and not a property, so each request for the link shows up in the log, and a changed
    // link is not announced to the views.
    Q_INVOKABLE QString pairingLink() {
        log.record("pairingLink");
        return link;
    }

signals:
    void changed();
};

// The summary flag is not computed from the two states. A test that sets microphone to 2 must also
// set allGranted to false, or the view gets a combination that contradicts itself.
class FakePermissions : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool allGranted MEMBER allGranted NOTIFY changed)
    // 0 granted, 1 never asked, 2 missing.
    Q_PROPERTY(int microphone MEMBER microphone NOTIFY changed)
    Q_PROPERTY(int screenRecording MEMBER screenRecording NOTIFY changed)
    Q_PROPERTY(QString screenRecordingProblem MEMBER screenRecordingProblem NOTIFY changed)

public:
    CallLog log;
    bool allGranted = true;
    int microphone = 0;
    int screenRecording = 0;
    // Empty while there is nothing to explain; it is set by hand along with the screen recording
    // state.
    QString screenRecordingProblem;
    void publish() { emit changed(); }
    Q_INVOKABLE void refresh() { log.record("permissions.refresh"); }
    Q_INVOKABLE void openMicrophoneSettings() { log.record("openMicrophoneSettings"); }
    // Records one entry whatever the state is; the choice between a system request and the
    // settings pane belongs to the real model.
    Q_INVOKABLE void openScreenRecordingSettings() { log.record("openScreenRecordingSettings"); }
    Q_INVOKABLE void restartApp() { log.record("restartApp"); }

signals:
    void changed();
};

// The event model: the identity edited in place, the forms ({id, title, open, answers}), the
// answers folder and its problem. Colours are invalid while not set.
class FakeGala : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    Q_PROPERTY(QString top MEMBER top NOTIFY changed)
    Q_PROPERTY(QString bottom MEMBER bottom NOTIFY changed)
    Q_PROPERTY(QString welcome MEMBER welcome NOTIFY changed)
    Q_PROPERTY(bool formsOnTV MEMBER formsOnTV NOTIFY changed)
    Q_PROPERTY(bool welcomeOnTV MEMBER welcomeOnTV NOTIFY changed)
    Q_PROPERTY(QColor accent MEMBER accent NOTIFY changed)
    Q_PROPERTY(QColor background MEMBER background NOTIFY changed)
    Q_PROPERTY(QColor text MEMBER text NOTIFY changed)
    Q_PROPERTY(QColor logoPlate MEMBER logoPlate NOTIFY changed)
    Q_PROPERTY(QString logoName MEMBER logoName NOTIFY changed)
    Q_PROPERTY(QVariantList forms MEMBER forms NOTIFY changed)
    Q_PROPERTY(QString message MEMBER message NOTIFY changed)
    Q_PROPERTY(QString answersFolder MEMBER answersFolder NOTIFY changed)
    Q_PROPERTY(QString folderProblem MEMBER folderProblem NOTIFY changed)
    Q_PROPERTY(QString storeProblem MEMBER storeProblem NOTIFY changed)

public:
    CallLog log;
    QString name, top, bottom, welcome;
    bool formsOnTV = false;
    bool welcomeOnTV = false;
    // Default-constructed colours are invalid, which is the "not set" state, and differ from
    // black, which is a valid colour.
    QColor accent, background, text, logoPlate;
    QString logoName;
    QVariantList forms;
    QString message;
    QString answersFolder = "/home/ada/Documents/Loftsound+ Answers";
    QString folderProblem;
    QString storeProblem;

    void publish() { emit changed(); }

    // Builds one entry for the forms list. The answer count is a variant so that it can be left
    // out.
    static QVariantMap form(const QString& id, const QString& title, bool open, QVariant answers) {
        QVariantMap form{{"id", id}, {"title", title}, {"open", open}};
        // An invalid variant leaves the key out altogether, while 0 is valid and is kept. A form
        // with no known count thus has three keys, and one with no answers yet has four.
        if (answers.isValid()) form["answers"] = answers;
        return form;
    }

    Q_INVOKABLE void refresh() { log.record("gala.refresh"); }
    // Logs only that it was called, not the values. Since views edit the fields in place, a test
    // reads the fields to see what would have been applied.
    Q_INVOKABLE void apply() { log.record("apply"); }
    Q_INVOKABLE void chooseLogo(const QString& file) { log.record("chooseLogo(" + file.toStdString() + ")"); }
    // The chosen path goes only to the log. answersFolder and folderProblem keep their values, so
    // a test plays both the accepted and the refused outcome by setting them.
    Q_INVOKABLE void chooseAnswersFolder(const QString& folder) {
        log.record("chooseAnswersFolder(" + folder.toStdString() + ")");
    }
    Q_INVOKABLE void showAnswersFolder() { log.record("showAnswersFolder"); }
    Q_INVOKABLE void openFormsFile() { log.record("openFormsFile"); }

signals:
    void changed();
};

} // namespace loftsound::test
