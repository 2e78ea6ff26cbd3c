import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Levels": the phone mic's gain and the sound's gain (0 to 200 %), the mic test and the test tone.
// What needs a live phone mic is disabled without one; the tone needs the engine running.
GlassCard {
    id: card
    required property var audio
    title: "Levels"

    GainSlider {
        objectName: "micGain"
        Layout.fillWidth: true
        title: "Mic gain"
        percent: card.audio.micGainPercent
        enabled: card.audio.isMicLive
        onMoved: (value) => card.audio.micGainPercent = value
    }
    CapsuleButton {
        objectName: "micTestButton"
        title: card.audio.isMicTestRunning ? "Stop mic test" : "Test mic"
        symbol: "waveform"
        enabled: card.audio.isMicLive
        tip: "While on, you hear your phone's mic on the phone itself \u2014 to check how it sounds."
        onClicked: card.audio.toggleMicTest()
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.glassEdge }
    GainSlider {
        objectName: "soundGain"
        Layout.fillWidth: true
        title: "Sound gain"
        percent: card.audio.outputGainPercent
        onMoved: (value) => card.audio.outputGainPercent = value
    }
    CapsuleButton {
        objectName: "testToneButton"
        title: "Test tone"
        symbol: "speaker.wave.2"
        enabled: card.audio.isRunning
        onClicked: card.audio.playTestTone()
    }
}
