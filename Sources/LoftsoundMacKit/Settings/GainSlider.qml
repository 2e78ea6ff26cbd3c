import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// A titled gain slider, 0 to 200 %, with the whole percent on the right. Moving it emits `moved`
// with every new value; `percent` stays bound to the model's value.
ColumnLayout {
    id: gain
    property string title
    property real percent: 100
    signal moved(real percent)
    spacing: 4
    opacity: enabled ? 1 : 0.45

    RowLayout {
        Layout.fillWidth: true
        Text { text: gain.title; font.pixelSize: 12; color: Theme.secondary }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "gainValue"
            text: SettingsText.gainLabel(gain.percent)
            font.pixelSize: 12  // the font's digits share one width
            color: Theme.secondary
        }
    }
    Slider {
        id: slider
        objectName: "gainSlider"
        Accessible.name: gain.title
        Layout.fillWidth: true
        from: 0; to: 200
        value: gain.percent
        focusPolicy: Qt.StrongFocus
        FocusRing { radius: 8 }
        onMoved: {
            const wanted = value
            value = Qt.binding(() => gain.percent)
            gain.moved(wanted)
        }
        background: Rectangle {
            x: slider.leftPadding
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            width: slider.availableWidth; height: 4; radius: 2
            color: Theme.glassEdge
            Rectangle {
                width: slider.visualPosition * parent.width; height: parent.height; radius: 2
                color: Theme.accent
            }
        }
        handle: Rectangle {
            x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            width: 16; height: 16; radius: 8
            color: "white"
            border.color: Qt.rgba(0, 0, 0, 0.18)
        }
    }
}
