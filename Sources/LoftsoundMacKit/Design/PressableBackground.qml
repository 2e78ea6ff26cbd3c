import QtQuick
import Loftsound.Design

// The press feedback of capsule buttons and mode cards: while held, the shape darkens by 12 %.
// The owner scales itself (see `pressScale`); this draws the fill, the glass and the darkening.
Item {
    id: root
    property real radius: 0
    property color fill: "transparent"
    property bool pressed: false
    Glass { anchors.fill: parent; radius: root.radius }
    Rectangle { anchors.fill: parent; radius: root.radius; color: root.fill; antialiasing: true }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        antialiasing: true
        color: "black"
        opacity: root.pressed ? 0.12 : 0
        Behavior on opacity { SpringAnimation { spring: 5; damping: 0.55; epsilon: 0.01 } }
    }
}
