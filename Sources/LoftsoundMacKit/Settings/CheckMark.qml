import QtQuick
import QtQuick.Controls.Basic
import Loftsound.Design

// The design's checkbox: a small rounded square, filled with the accent colour and ticked while on,
// its text (when any) beside it. Emits `flipped` with the wanted value; `isOn` stays bound to what
// the host's model holds.
CheckBox {
    id: control
    property bool isOn: false
    signal flipped(bool on)
    checked: isOn
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => control.isOn)
        control.flipped(wanted)
    }
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    FocusRing { radius: 8 }
    padding: 0
    spacing: 7
    indicator: Rectangle {
        x: control.leftPadding
        y: (control.height - height) / 2
        implicitWidth: 15; implicitHeight: 15
        radius: 4
        antialiasing: true
        color: control.checked ? Theme.accent : Theme.glass
        border.color: control.checked ? Theme.accent : Theme.secondary
        border.width: 1
        Symbol {
            anchors.centerIn: parent
            width: 11; height: 11
            visible: control.checked
            name: "checkmark"
            color: "white"
        }
    }
    contentItem: Text {
        leftPadding: control.text.length > 0 ? control.indicator.width + control.spacing : control.indicator.width
        verticalAlignment: Text.AlignVCenter
        text: control.text
        font.pixelSize: 12
        color: Theme.primary
    }
}
