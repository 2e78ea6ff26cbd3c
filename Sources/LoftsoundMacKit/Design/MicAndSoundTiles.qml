import QtQuick
import QtQuick.Layouts
import Loftsound.Design

// The panel's two tiles, sharing the width: the phone microphone and the sound.
RowLayout {
    id: tiles
    property var audio
    property color modeColor: Theme.accent
    spacing: 10
    ToggleTile {
        objectName: "micTile"
        Layout.fillWidth: true; Layout.preferredWidth: 1
        title: "Mic"; onSymbol: "mic.fill"; offSymbol: "mic.slash.fill"
        isOn: tiles.audio.isMicLive
        modeColor: tiles.modeColor
        onActivated: tiles.audio.toggleMic()
    }
    ToggleTile {
        objectName: "soundTile"
        Layout.fillWidth: true; Layout.preferredWidth: 1
        title: "Sound"; onSymbol: "speaker.wave.2.fill"; offSymbol: "speaker.slash.fill"
        isOn: !tiles.audio.isSoundMuted
        modeColor: tiles.modeColor
        onActivated: tiles.audio.toggleSound()
    }
}
