import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Video": the size the screen is sent at (a preset, or each device's largest), what that costs,
// and the TV-shaped and HEVC switches, which restart the engine and so wait for it to run. A preset
// chosen while each device gets its largest turns that off in the same step.
GlassCard {
    id: card
    required property var audio
    title: "Video"

    SegmentedControl {
        objectName: "resolution"
        Accessible.name: "Resolution"
        segments: SettingsText.videoSegments()
        selection: SettingsText.videoSelection(card.audio.videoPerDevice, card.audio.videoQuality)
        onPicked: (value) => {
            if (value === 0)
                card.audio.setVideoPerDevice(true)
            else if (SettingsText.isVideoChoice(value))
                card.audio.chooseVideoPreset(value)
        }
    }
    Text {
        objectName: "videoExplanation"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: SettingsText.videoExplanation(card.audio.videoPerDevice, card.audio.videoQuality)
        font.pixelSize: 12
        color: Theme.secondary
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.glassEdge }
    SourceRow {
        objectName: "tvScreen"
        name: "TV-shaped screen (16:9)"
        symbol: "tv"
        enabled: card.audio.isRunning
        isOn: card.audio.tvScreen
        onFlipped: (on) => card.audio.setTVScreen(on)
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "Cuts the screen picture to 16:9, so a television shows a full frame with no bars. A little is cut from the top and bottom. Nothing changes on your computer."
        font.pixelSize: 11
        color: Theme.tertiary
    }
    SourceRow {
        objectName: "hevcVideo"
        name: "HEVC video (test)"
        symbol: "film"
        enabled: card.audio.isRunning
        isOn: card.audio.hevcVideo
        onFlipped: (on) => card.audio.setHEVCVideo(on)
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "Sends the screen as HEVC: far fewer bits at 4K. Android TV decodes it; the iPhone app and the web page show no picture while this is on. With Max per device, only devices that say they decode HEVC get it."
        font.pixelSize: 11
        color: Theme.tertiary
    }
}
