import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// The quick panel: header, mode switch, tiles, the notices that ask for attention, the Broadcast
// summary, the pairing card, the footer and the maker line, in one column 370 wide. It binds to the
// three models and calls them (and its host) only. At most `maxHeight` tall (the host gives the room
// the screen has): the header and the footer stay, the rows between them scroll.
Rectangle {
    id: panel
    required property var audio
    required property var pairing
    required property var permissions
    required property var host
    required property var clock
    // 0: as tall as the rows need.
    property real maxHeight: 0
    readonly property bool broadcastOn: audio.syncEnabled
    readonly property color modeColor: broadcastOn ? Theme.broadcast : Theme.accent
    readonly property real fullHeight: header.implicitHeight + middle.implicitHeight + bottom.implicitHeight + 2 * 14 + 32

    width: 370
    implicitWidth: 370
    implicitHeight: maxHeight > 0 ? Math.min(fullHeight, Math.max(maxHeight, header.implicitHeight + bottom.implicitHeight + 120)) : fullHeight
    height: implicitHeight
    color: Theme.panel
    // A hairline edge: the panel floats over other windows without a frame of its own.
    border.color: Theme.glassEdge
    border.width: 1
    Accessible.role: Accessible.Pane
    Accessible.name: PanelText.appName

    AppHeader {
        id: header
        objectName: "header"
        x: 16; y: 16
        width: 338
        appName: PanelText.appName
        statusText: panel.audio.statusText
        modeColor: panel.modeColor
        LiveBadge { objectName: "liveBadge"; isLive: panel.audio.isRunning }
    }

    Flickable {
        id: scroller
        objectName: "scroller"
        x: 16
        y: header.y + header.height + 14
        width: 338
        height: bottom.y - 14 - y
        contentWidth: width
        contentHeight: middle.implicitHeight
        clip: contentHeight > height
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        onContentHeightChanged: contentY = Math.max(0, Math.min(contentY, contentHeight - height))
        onHeightChanged: contentY = Math.max(0, Math.min(contentY, contentHeight - height))
        ScrollBar.vertical: ScrollBar {
            objectName: "scrollBar"
            parent: panel
            x: panel.width - width - 3
            y: scroller.y
            height: scroller.height
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        // A control reached with Tab is scrolled into view.
        function reveal(item) {
            if (!item || !panel.isInside(item, middle)) return;
            const top = item.mapToItem(middle, 0, 0).y;
            const bottomEdge = top + item.height;
            if (top < contentY) contentY = Math.max(0, top - 6);
            else if (bottomEdge > contentY + height) contentY = Math.min(contentHeight - height, bottomEdge - height + 6);
        }

        ColumnLayout {
            id: middle
            width: 338
            spacing: 14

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
        }
    }

    ColumnLayout {
        id: bottom
        x: 16
        y: panel.height - 16 - height
        width: 338
        spacing: 14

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

    function isInside(item, ancestor) {
        for (let at = item; at; at = at.parent)
            if (at === ancestor) return true;
        return false;
    }
    Connections {
        target: panel.Window.window
        function onActiveFocusItemChanged() { scroller.reveal(panel.Window.activeFocusItem) }
    }
}
