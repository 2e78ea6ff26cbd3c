import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Permissions": the microphone and screen capture, each with its state and what to do about it,
// and a restart while screen capture is not available (the check reads what the process started
// with).
GlassCard {
    id: card
    required property var permissions
    title: "Permissions"

    PermissionRow {
        objectName: "microphoneRow"
        title: "Microphone"
        detail: "Reads the Loftsound audio device \u2014 needed for any sound at all."
        permission: card.permissions.microphone
        buttonTitle: SettingsText.permissionButton(card.permissions.microphone)
        onActivated: card.permissions.openMicrophoneSettings()
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.glassEdge }
    PermissionRow {
        objectName: "screenRow"
        title: "Screen Recording"
        detail: SettingsText.screenDetail(card.permissions.screenRecording, card.permissions.screenRecordingProblem)
        permission: card.permissions.screenRecording
        buttonTitle: SettingsText.screenButton(card.permissions.screenRecording,
                                               card.permissions.screenRecordingProblem)
        onActivated: card.permissions.openScreenRecordingSettings()
    }
    RowLayout {
        objectName: "restartRow"
        visible: SettingsText.showsRestart(card.permissions.screenRecording)
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Loftsound checks this when it starts: restart to check again."
            font.pixelSize: 12
            color: Theme.secondary
        }
        CapsuleButton {
            objectName: "restartButton"
            title: "Restart Loftsound"
            symbol: "arrow.clockwise"
            isProminent: true
            onClicked: card.permissions.restartApp()
        }
    }
}
