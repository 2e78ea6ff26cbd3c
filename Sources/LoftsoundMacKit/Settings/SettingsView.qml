import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// The settings window's page: header (low data, live badge, Start/Stop), the mode switch, the tab
// bar, the selected tab's cards in a scroll view and the maker's line. The tab follows the mode:
// Broadcast selects the Broadcast tab; back in Communicator mode it becomes Sound if it was
// Broadcast. `gala` is the event model, present only in the event edition.
Rectangle {
    id: view
    required property var audio
    required property var permissions
    property var gala: null
    property string appName: Window.window ? Window.window.title : ""
    property string tab: "sound"
    readonly property bool broadcastOn: audio.syncEnabled
    readonly property color modeColor: broadcastOn ? Theme.broadcast : Theme.accent
    readonly property var visibleTabs: SettingsText.visibleTabs(broadcastOn, gala !== null)

    implicitWidth: 640
    implicitHeight: 600
    color: Theme.page

    onBroadcastOnChanged: tab = SettingsText.tabAfterModeChange(tab, broadcastOn)
    // The tabs share one scroll area: each tab, and the window each time it opens, starts at the
    // top, its first card's title in view.
    onTabChanged: scrollToTop()
    function scrollToTop() { if (scroll.contentItem) scroll.contentItem.contentY = 0 }
    function appear() {
        tab = SettingsText.tabOnAppear(tab, broadcastOn)
        scrollToTop()
    }
    Component.onCompleted: appear()
    Connections {
        target: view.Window.window
        function onVisibleChanged() { if (view.Window.window.visible) view.appear() }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        AppHeader {
            objectName: "header"
            Layout.fillWidth: true
            appName: view.appName
            statusText: view.audio.statusText
            modeColor: view.modeColor
            LowDataSwitch { objectName: "lowData"; audio: view.audio }
            LiveBadge { objectName: "liveBadge"; isLive: view.audio.isRunning }
            CapsuleButton {
                objectName: "runButton"
                title: view.audio.isRunning ? "Stop" : "Start"
                symbol: view.audio.isRunning ? "stop.fill" : "play.fill"
                isProminent: !view.audio.isRunning
                modeColor: view.modeColor
                onClicked: view.audio.toggleRun()
            }
        }

        ModeSwitch {
            objectName: "modeSwitch"
            Layout.fillWidth: true
            Layout.fillHeight: false  // its cards fill it; it keeps its own height
            mode: view.broadcastOn ? 1 : 0
            isCompact: false
            onSelected: (mode) => {
                if ((mode === 1) !== view.broadcastOn) view.audio.setSyncEnabled(mode === 1)
            }
        }

        TabBar {
            objectName: "tabBar"
            Layout.fillWidth: true
            selection: view.tab
            tabs: view.visibleTabs
            attention: SettingsText.attentionTabs(view.permissions.allGranted)
            modeColor: view.modeColor
            onPicked: (picked) => view.tab = picked
        }

        ScrollView {
            id: scroll
            objectName: "scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Takes the height left over; the rows above keep theirs whatever the tab holds.
            Layout.preferredHeight: 0
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                // Broadcast
                ColumnLayout {
                    objectName: "broadcastContent"
                    visible: view.tab === "broadcast"
                    Layout.fillWidth: true
                    spacing: 16
                    SyncCard {
                        objectName: "syncCard"
                        Layout.fillWidth: true
                        audio: view.audio
                        modeColor: view.modeColor
                    }
                    SourcesCard { objectName: "broadcastSourcesCard"; audio: view.audio; Layout.fillWidth: true }
                }
                // Sound
                RowLayout {
                    objectName: "soundContent"
                    visible: view.tab === "sound"
                    Layout.fillWidth: true
                    spacing: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        spacing: 16
                        LevelsCard { objectName: "levelsCard"; audio: view.audio; Layout.fillWidth: true }
                        DevicesCard {
                            objectName: "devicesCard"
                            Layout.fillWidth: true
                            receivers: view.audio.receivers
                        }
                    }
                    // Beside them in Communicator mode; in Broadcast mode it sits in the Broadcast tab.
                    SourcesCard {
                        objectName: "soundSourcesCard"
                        visible: !view.broadcastOn
                        audio: view.audio
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                    }
                }
                // Access
                ColumnLayout {
                    objectName: "accessContent"
                    visible: view.tab === "access"
                    Layout.fillWidth: true
                    spacing: 16
                    AccessCard { objectName: "accessCard"; audio: view.audio; Layout.fillWidth: true }
                    PermissionsCard { objectName: "permissionsCard"; permissions: view.permissions; Layout.fillWidth: true }
                    DriverCard { objectName: "driverCard"; Layout.fillWidth: true }
                }
                // Video
                ColumnLayout {
                    objectName: "videoContent"
                    visible: view.tab === "video"
                    Layout.fillWidth: true
                    spacing: 16
                    VideoQualityCard { objectName: "videoCard"; audio: view.audio; Layout.fillWidth: true }
                }
                // Event
                ColumnLayout {
                    objectName: "eventContent"
                    visible: view.tab === "event" && view.gala !== null
                    Layout.fillWidth: true
                    spacing: 16
                    Loader {
                        Layout.fillWidth: true
                        active: view.gala !== null
                        visible: active
                        sourceComponent: ColumnLayout {
                            spacing: 16
                            EventIdentityCard {
                                objectName: "identityCard"
                                Layout.fillWidth: true
                                gala: view.gala
                                modeColor: view.modeColor
                            }
                            EventFormsCard {
                                objectName: "formsCard"
                                Layout.fillWidth: true
                                gala: view.gala
                                modeColor: view.modeColor
                            }
                        }
                    }
                }
                Item { Layout.preferredHeight: 4 }
            }
        }

        PoweredBy { objectName: "poweredBy"; Layout.alignment: Qt.AlignHCenter }
    }

    // A control reached with Tab is scrolled into view.
    function isInside(item, ancestor) {
        for (let at = item; at; at = at.parent)
            if (at === ancestor) return true;
        return false;
    }
    Connections {
        target: view.Window.window
        function onActiveFocusItemChanged() {
            const item = view.Window.activeFocusItem
            const flick = scroll.contentItem
            if (!item || !flick || !view.isInside(item, flick.contentItem)) return
            const top = item.mapToItem(flick.contentItem, 0, 0).y
            const bottom = top + item.height
            if (top < flick.contentY) flick.contentY = Math.max(0, top - 8)
            else if (bottom > flick.contentY + flick.height)
                flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height + 8)
        }
    }
}
