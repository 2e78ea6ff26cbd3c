import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Devices": every connected device with its last round-trip time (a green dot once measured).
GlassCard {
    id: card
    property var receivers: []
    title: "Devices"

    Text {
        objectName: "noDevices"
        visible: card.receivers.length === 0
        text: "No devices connected."
        font.pixelSize: 12
        color: Theme.secondary
    }
    Repeater {
        model: card.receivers
        delegate: RowLayout {
            required property var modelData
            objectName: "deviceRow"
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "deviceDot"
                Layout.preferredWidth: 7; Layout.preferredHeight: 7
                radius: 3.5
                color: SettingsText.roundTrip(modelData.rttMs) === "\u2026" ? Theme.secondary : Theme.ok
            }
            Text {
                Layout.fillWidth: true
                text: modelData.label
                elide: Text.ElideMiddle
                font.pixelSize: 12
                color: Theme.primary
            }
            Text {
                objectName: "deviceRoundTrip"
                text: SettingsText.roundTrip(modelData.rttMs)
                font.pixelSize: 12  // the font's digits share one width
                color: Theme.secondary
            }
        }
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "The iPhone app keeps sound and the mic going in the background, with less delay than a browser."
        font.pixelSize: 11
        color: Theme.secondary
    }
}
