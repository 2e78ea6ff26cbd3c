import QtQuick
import Loftsound.Design

// "Live" with a green dot while the engine runs, "Off" otherwise.
Item {
    id: badge
    property bool isLive: false
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8
    Glass { anchors.fill: parent; radius: height / 2 }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            objectName: "liveDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7; height: 7; radius: 3.5
            color: badge.isLive ? Theme.ok : Theme.secondary
        }
        Text {
            objectName: "liveText"
            text: badge.isLive ? "Live" : "Off"
            font.pixelSize: 11; font.weight: Font.DemiBold
            color: Theme.secondary
        }
    }
}
