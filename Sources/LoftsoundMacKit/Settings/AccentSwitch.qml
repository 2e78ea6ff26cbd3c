import QtQuick
import QtQuick.Controls.Basic
import Loftsound.Design

// The design's switch: a small track tinted with the accent colour while on. Emits `flipped` with
// the wanted value; `isOn` stays bound to what the host's model holds.
Switch {
    id: control
    property bool isOn: false
    property bool small: false
    signal flipped(bool on)
    checked: isOn
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => control.isOn)
        control.flipped(wanted)
    }
    padding: 0
    implicitWidth: indicator.implicitWidth
    implicitHeight: indicator.implicitHeight
    focusPolicy: Qt.StrongFocus
    FocusRing { radius: height / 2 + 3 }
    indicator: Rectangle {
        objectName: "track"
        implicitWidth: control.small ? 30 : 38
        implicitHeight: control.small ? 18 : 22
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: height / 2
        // Off, it still reads as a live control (3:1 against the card), not as a disabled one.
        color: control.checked ? Theme.accent : Theme.switchOff
        Behavior on color { ColorAnimation { duration: 120 } }
        Rectangle {
            width: parent.height - 4; height: width; radius: width / 2
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            Behavior on x { NumberAnimation { duration: 120 } }
            color: "white"
            border.color: Qt.rgba(0, 0, 0, 0.12)
        }
    }
    contentItem: Item {}
}
