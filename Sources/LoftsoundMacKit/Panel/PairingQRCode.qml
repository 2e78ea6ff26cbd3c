import QtQuick
import Loftsound.Design

// The QR code on its white plate (white in both appearances: the plate's margin is the code's quiet
// zone), or "No network address" in its place.
Item {
    id: root
    property alias image: code.image
    implicitWidth: 176; implicitHeight: 176
    Accessible.name: "Pairing QR code"
    // The shadow: black at 10 %, 12 blur, 6 down (a soft stack of faint plates).
    Repeater {
        model: 4
        Rectangle {
            required property int index
            x: -index * 2; y: 6 - index; width: root.width + index * 4; height: root.height + index * 2
            radius: 18 + index * 2
            color: Qt.rgba(0, 0, 0, 0.025)
        }
    }
    Rectangle {
        objectName: "qrPlate"
        anchors.fill: parent
        radius: 18
        antialiasing: true
        color: "white"
        PixelImage {
            id: code
            objectName: "qrImage"
            x: 12; y: 12; width: 152; height: 152
        }
        Text {
            objectName: "qrPlaceholder"
            anchors.centerIn: parent
            visible: !code.hasImage
            text: "No network address"
            font.pixelSize: 12
            color: Qt.rgba(0, 0, 0, 0.5)
        }
    }
}
