import QtQuick
import QtQuick.Controls.Basic
import Loftsound.Design

// The kit's tooltip: a small card in the panel colour with a hairline edge and the secondary text
// size, at most 260 wide (longer texts wrap). Shown after the usual pause while the owner is
// hovered or has keyboard focus.
ToolTip {
    id: tip
    delay: 600
    padding: 8
    font.pixelSize: 11
    width: Math.min(implicitWidth, 260)
    contentItem: Text {
        objectName: "kitTipText"
        text: tip.text
        font: tip.font
        wrapMode: Text.Wrap
        color: Theme.primary
    }
    background: Rectangle {
        radius: 8
        color: Theme.panel
        border.color: Theme.glassEdge
        border.width: 1
        antialiasing: true
    }
}
