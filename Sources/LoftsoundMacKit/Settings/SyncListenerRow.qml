import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// One synced device: video or sound, its name, codec, a "tap the page" mark while its page waits
// for a tap, the latency stepper, and below them what it reports against its target (orange when it
// still applies another latency or plays more than 5 ms off).
ColumnLayout {
    id: row
    required property var listener
    property real delayMs: 0
    signal setLatency(real ms)
    spacing: 3

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Item {
            Layout.preferredWidth: 18; Layout.preferredHeight: 14
            Symbol {
                anchors.centerIn: parent
                width: 14; height: 14
                name: row.listener.video ? "play.rectangle.fill" : "speaker.wave.2.fill"
                color: Theme.accent
            }
        }
        Text {
            // Gives way first when the row is short of room (a long name beside "tap the page").
            objectName: "listenerName"
            Layout.fillWidth: true
            Layout.minimumWidth: Math.min(implicitWidth, 40)
            Layout.maximumWidth: Math.min(implicitWidth, 220)
            text: row.listener.name
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            color: Theme.primary
        }
        Text {
            objectName: "codecBadge"
            text: SettingsText.codecBadge(row.listener.codec)
            font.pixelSize: 11; font.weight: Font.DemiBold
            color: Theme.secondary
        }
        Text {
            objectName: "tapThePage"
            visible: row.listener.soundRunning === false
            text: "tap the page"
            font.pixelSize: 11; font.weight: Font.DemiBold
            color: Theme.orange
        }
        Item { Layout.fillWidth: true }
        LatencyStepper {
            objectName: "latencyStepper"
            value: row.listener.latencyMs
            deviceName: row.listener.name
            onStepped: (ms) => row.setLatency(ms)
        }
    }
    Text {
        objectName: "measurementLine"
        Layout.leftMargin: 26
        Layout.fillWidth: true
        elide: Text.ElideRight
        text: SettingsText.measurementLine(row.listener, row.delayMs)
        font.pixelSize: 11  // the font's digits share one width
        color: SettingsText.measurementWarns(row.listener, row.delayMs) ? Theme.orange : Theme.secondary
    }
}
