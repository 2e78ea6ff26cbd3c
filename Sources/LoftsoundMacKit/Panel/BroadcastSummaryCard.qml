import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// While Broadcast mode is on: how many devices play in step and how far apart, each synced device
// with its distance from the shared target, and the two actions that correct them.
Item {
    id: card
    property var audio
    property color modeColor: Theme.broadcast
    readonly property int deviceCount: audio.syncListeners.length
    implicitHeight: column.implicitHeight + 32
    Glass { anchors.fill: parent; radius: 20 }
    ColumnLayout {
        id: column
        x: 16; y: 16
        width: card.width - 32
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.alignment: Qt.AlignBaseline
                text: "In sync"
                font.pixelSize: 11; font.weight: Font.DemiBold; font.capitalization: Font.AllUppercase
                font.letterSpacing: 0.6
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "syncSummary"
                Layout.alignment: Qt.AlignBaseline
                text: PanelText.syncSummary(card.deviceCount, card.audio.syncSpreadMs)
                font.pixelSize: 12; font.weight: Font.DemiBold
                color: Theme.broadcast
            }
        }
        Text {
            objectName: "noDevices"
            visible: card.deviceCount === 0
            text: "No devices yet. Add one with the code below."
            font.pixelSize: 12
            color: Theme.secondary
        }
        Repeater {
            model: card.audio.syncListeners
            delegate: RowLayout {
                required property var modelData
                objectName: "syncRow"
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    objectName: "syncDot"
                    Layout.preferredWidth: 8; Layout.preferredHeight: 8
                    radius: 4
                    color: PanelText.hasReport(parent.modelData.heardBehindMs) ? Theme.ok : Theme.secondary
                }
                Text {
                    Layout.fillWidth: true
                    text: parent.modelData.name
                    font.pixelSize: 12
                    color: Theme.primary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    objectName: "syncOffset"
                    text: PanelText.syncOffset(parent.modelData.heardBehindMs, card.audio.syncDelayMs,
                                               parent.modelData.latencyMs)
                    font.pixelSize: 12
                    color: Theme.secondary
                }
            }
        }
        RowLayout {
            Layout.topMargin: 2
            spacing: 8
            CapsuleButton {
                objectName: "autoSyncButton"
                title: "Auto-sync"; symbol: "waveform.and.mic"; isProminent: true
                modeColor: card.modeColor
                enabled: card.deviceCount > 0 && card.audio.autoSyncState !== 1
                onClicked: card.audio.runAutoSync()
            }
            CapsuleButton {
                objectName: "tightenButton"
                title: "Tighten"; symbol: "scope"
                modeColor: card.modeColor
                enabled: card.deviceCount > 0
                onClicked: card.audio.tightenSync()
            }
        }
    }
}
