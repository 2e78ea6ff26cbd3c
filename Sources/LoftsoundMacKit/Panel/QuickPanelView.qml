import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// The quick panel: header, mode switch, tiles, the notices that ask for attention, the Broadcast
// summary, the pairing card, the footer and the maker line, in one column 370 wide. It binds to the
// three models and calls them (and its host) only.
Rectangle {
    id: panel
    required property var audio
    required property var pairing
    required property var permissions
    required property var host
    required property var clock
    readonly property bool broadcastOn: audio.syncEnabled
    readonly property color modeColor: broadcastOn ? Theme.broadcast : Theme.accent

    width: 370
    implicitWidth: 370
    implicitHeight: column.implicitHeight + 32
    height: implicitHeight
    color: Theme.panel
    // A hairline edge: the panel floats over other windows without a frame of its own.
    border.color: Theme.glassEdge
    border.width: 1

    ColumnLayout {
        id: column
        x: 16; y: 16
        width: 338
        spacing: 14

        AppHeader {
            objectName: "header"
            Layout.fillWidth: true
            appName: PanelText.appName
            statusText: panel.audio.statusText
            modeColor: panel.modeColor
            LiveBadge { objectName: "liveBadge"; isLive: panel.audio.isRunning }
        }

        ColumnLayout {
            objectName: "modeRow"
            Layout.fillWidth: true
            spacing: 6
            ModeSwitch {
                objectName: "modeSwitch"
                Layout.fillWidth: true
                mode: panel.broadcastOn ? 1 : 0
                isCompact: true
                chips: PanelText.modeChips(panel.audio.syncDelayMs)
                onSelected: (mode) => panel.host.selectMode(mode)
            }
            Text {
                Layout.leftMargin: 2
                text: "Every phone follows the computer\u2019s mode."
                font.pixelSize: 11
                color: Theme.secondary
            }
        }

        MicAndSoundTiles {
            objectName: "tiles"
            Layout.fillWidth: true
            audio: panel.audio
            modeColor: panel.modeColor
        }

        PermissionsNotice {
            objectName: "permissionsNotice"
            Layout.fillWidth: true
            visible: !panel.permissions.allGranted
            onActivated: panel.host.openSettings()
        }

        CaptureHealthNotice {
            objectName: "captureHealthNotice"
            Layout.fillWidth: true
            visible: panel.audio.captureHealth !== 0
            health: panel.audio.captureHealth
        }

        BroadcastSummaryCard {
            // Comes and goes with the mode: it unfolds and fades over 0.25 s.
            property real shown: panel.broadcastOn ? 1 : 0
            Behavior on shown { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
            objectName: "broadcastSummary"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight * shown
            visible: shown > 0
            opacity: shown
            clip: true
            audio: panel.audio
            modeColor: panel.modeColor
        }

        PairingCard {
            objectName: "pairingCard"
            Layout.fillWidth: true
            pairing: panel.pairing
            clock: panel.clock
            tip: PanelText.phoneAppTip(panel.broadcastOn)
        }

        PanelFooter {
            objectName: "footer"
            Layout.fillWidth: true
            address: panel.pairing.address
            modeColor: panel.modeColor
            onCopyLink: panel.host.copyLink()
            onOpenSettings: panel.host.openSettings()
            onQuit: panel.host.quit()
        }

        PoweredBy { objectName: "poweredBy"; Layout.alignment: Qt.AlignHCenter }
    }
}
