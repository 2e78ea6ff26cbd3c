import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// Auto-sync's progress while it runs, one line per device once it finished (orange for a device
// that was not heard), or the failure in orange. Nothing while idle. `syncState` is the controller's:
// 0 idle, 1 running, 2 finished, 3 failed; `message` the progress or the failure; `results` the
// measurements.
ColumnLayout {
    id: status
    property int syncState: 0
    property string message
    property var results: []
    spacing: 2
    visible: syncState !== 0

    RowLayout {
        objectName: "autoSyncRunning"
        visible: status.syncState === 1
        Layout.fillWidth: true
        spacing: 6
        BusyIndicator {
            Layout.preferredWidth: 14; Layout.preferredHeight: 14
            running: status.syncState === 1
            padding: 0
            contentItem: Item {
                id: spinner
                // A faint ring with a quarter of it drawn darker, turning.
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.tertiary
                }
                Item {
                    width: parent.width / 2; height: parent.height / 2
                    clip: true
                    Rectangle {
                        width: spinner.width; height: spinner.height
                        radius: width / 2
                        color: "transparent"
                        border.width: 2
                        border.color: Theme.primary
                    }
                }
                RotationAnimator on rotation {
                    from: 0; to: 360; duration: 900
                    loops: Animation.Infinite
                    running: status.syncState === 1 && status.visible
                }
            }
        }
        Text {
            objectName: "autoSyncProgress"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: SettingsText.autoSyncProgress(status.message)
            font.pixelSize: 12
            color: Theme.secondary
        }
    }
    Repeater {
        model: status.syncState === 2 ? status.results : []
        delegate: Text {
            required property var modelData
            objectName: "autoSyncResult"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: SettingsText.resultLine(modelData)
            font.pixelSize: 12  // the font's digits share one width
            color: SettingsText.resultWarns(modelData) ? Theme.orange : Theme.secondary
        }
    }
    Text {
        objectName: "autoSyncFailure"
        visible: status.syncState === 3
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: status.message
        font.pixelSize: 12
        color: Theme.orange
    }
}
