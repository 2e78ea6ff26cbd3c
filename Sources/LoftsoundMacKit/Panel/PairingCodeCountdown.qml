import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// The ring and "New code in m:ss" for the current code, with the button that renews it at once.
RowLayout {
    id: row
    property var expiresAt
    property real lifetime: 600
    property var now
    signal renew()
    spacing: 10
    CountdownRing {
        objectName: "ring"
        Layout.preferredWidth: 16; Layout.preferredHeight: 16
        fraction: PanelText.fractionLeft(row.expiresAt, row.now, row.lifetime)
        color: Theme.accent
        trackColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
        Behavior on fraction { NumberAnimation { duration: 1000; easing.type: Easing.Linear } }
    }
    Text {
        objectName: "countdownText"
        text: PanelText.countdown(row.expiresAt, row.now)
        font.pixelSize: 12
        color: Theme.secondary
    }
    AbstractButton {
        objectName: "renewButton"
        Layout.preferredWidth: 28; Layout.preferredHeight: 28
        focusPolicy: Qt.StrongFocus
        FocusRing { radius: 17 }
        Accessible.name: "New code now"
        KitTip { text: "New code now"; visible: parent.hovered || parent.visualFocus }
        onClicked: row.renew()
        background: Glass { radius: 14 }
        contentItem: Item {
            Symbol { anchors.centerIn: parent; width: 13; height: 13; name: "arrow.clockwise"; color: Theme.secondary }
        }
    }
}
