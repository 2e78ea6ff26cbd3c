import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Broadcast": the shared delay, the stream codec, auto-sync, the test blips and tighten with a
// summary of how close the synced devices are, auto-sync's progress or results, then every synced
// device with its latency stepper and the load warning.
GlassCard {
    id: card
    required property var audio
    property color modeColor: Theme.broadcast
    readonly property var listeners: audio.syncListeners
    readonly property bool hasListeners: listeners.length > 0
    title: "Broadcast"

    RowLayout {
        Layout.fillWidth: true
        Text { text: "Delay"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
        Item { Layout.fillWidth: true }
        MenuPicker {
            objectName: "delayPicker"
            Accessible.name: "Delay"
            choices: SettingsText.delayChoices
            value: card.audio.syncDelayMs
            fallbackText: SettingsText.delayLabel(card.audio.syncDelayMs)
            onPicked: (ms) => card.audio.setSyncDelay(ms)
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Text { text: "Stream"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
        Item { Layout.fillWidth: true }
        SegmentPicker {
            objectName: "streamPicker"
            Accessible.name: "Stream"
            Layout.preferredWidth: implicitWidth
            choices: [{ value: "pcm", label: "Lossless" }, { value: "aac", label: "Compact (AAC)" }]
            value: card.audio.syncCodec === "aac" ? "aac" : "pcm"
            modeColor: card.modeColor
            onPicked: (codec) => card.audio.setSyncCodec(codec)
        }
    }
    Text {
        objectName: "codecHint"
        Layout.fillWidth: true
        Layout.topMargin: -6
        wrapMode: Text.Wrap
        text: SettingsText.codecHint(card.audio.syncCodec)
        font.pixelSize: 12
        color: Theme.secondary
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        CapsuleButton {
            objectName: "autoSyncButton"
            title: "Auto-sync"; symbol: "waveform.and.mic"; isProminent: true
            modeColor: card.modeColor
            enabled: SettingsText.canRunAutoSync(card.listeners.length, card.audio.autoSyncState)
            tip: SettingsText.autoSyncTip
            onClicked: card.audio.runAutoSync()
        }
        CapsuleButton {
            objectName: "syncTestButton"
            title: card.audio.isSyncTesting ? "Stop test" : "Sync test"
            symbol: "metronome"
            isProminent: card.audio.isSyncTesting
            modeColor: card.modeColor
            enabled: SettingsText.canRunAutoSync(card.listeners.length, card.audio.autoSyncState)
            tip: SettingsText.syncTestTip
            onClicked: card.audio.toggleSyncTest()
        }
        CapsuleButton {
            objectName: "tightenButton"
            title: "Tighten"; symbol: "scope"
            modeColor: card.modeColor
            enabled: SettingsText.canTighten(card.listeners.length)
            onClicked: card.audio.tightenSync()
        }
        Text {
            objectName: "syncSummary"
            Layout.fillWidth: true
            elide: Text.ElideRight
            text: SettingsText.syncSummary(card.listeners, card.audio.syncLoadMbps)
            font.pixelSize: 12  // the font's digits share one width
            color: Theme.secondary
        }
    }
    AutoSyncStatus {
        objectName: "autoSyncStatus"
        Layout.fillWidth: true
        syncState: card.audio.autoSyncState
        message: card.audio.autoSyncText
        results: card.audio.autoSyncResults
    }
    Rectangle {
        objectName: "listenerDivider"
        visible: card.hasListeners
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.glassEdge
    }
    Repeater {
        model: card.listeners
        delegate: SyncListenerRow {
            required property var modelData
            objectName: "syncListenerRow"
            Layout.fillWidth: true
            listener: modelData
            delayMs: card.audio.syncDelayMs
            onSetLatency: (ms) => card.audio.setSyncLatency(ms, modelData.id)
        }
    }
    Text {
        objectName: "loadWarning"
        visible: card.hasListeners && text.length > 0
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: SettingsText.loadWarning(card.audio.syncLoadMbps)
        font.pixelSize: 12
        color: Theme.accent
    }
}
