import QtQuick
import QtQuick.Controls.Basic
import Loftsound.Design

// The small action button of cards and rows: symbol and title on a glass capsule, filled with the
// mode colour when prominent; it shrinks and darkens while held.
AbstractButton {
    id: button
    property string title
    property string symbol
    property bool isProminent: false
    property color modeColor: Theme.accent
    property string tip

    implicitHeight: 28
    implicitWidth: row.implicitWidth + 24
    focusPolicy: Qt.StrongFocus
    FocusRing { radius: height / 2 + 3 }
    opacity: enabled ? 1 : 0.45
    scale: pressed ? 0.9 : 1
    Behavior on scale { SpringAnimation { spring: 5; damping: 0.55; epsilon: 0.005 } }
    Accessible.name: title
    KitTip { objectName: "tip"; text: button.tip; visible: button.tip.length > 0 && (button.hovered || button.visualFocus) }

    background: PressableBackground {
        radius: button.height / 2
        fill: button.isProminent ? button.modeColor : "transparent"
        pressed: button.pressed
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 5
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                width: 14; height: 14
                name: button.symbol
                color: button.isProminent ? "white" : Theme.primary
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.title
                font.pixelSize: 12; font.weight: Font.DemiBold
                color: button.isProminent ? "white" : Theme.primary
            }
        }
    }
}
