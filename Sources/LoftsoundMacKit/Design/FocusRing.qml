import QtQuick
import Loftsound.Design

// The kit's focus ring: a ring in the mode-neutral focus colour around a control that the keyboard
// reached (Tab), not around one that was clicked. Declared inside the control; `radius` follows its
// shape.
Rectangle {
    property Item control: parent
    property real inset: -3
    anchors.fill: parent
    anchors.margins: inset
    radius: 6
    color: "transparent"
    border.color: Theme.focus
    border.width: 2
    antialiasing: true
    visible: control && (control.visualFocus !== undefined ? control.visualFocus : control.activeFocus)
    z: 100
}
