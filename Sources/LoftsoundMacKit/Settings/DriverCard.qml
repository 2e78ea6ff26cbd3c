import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Audio driver": only while the plug-in is not installed (looked up when the card is built);
// installs it, with the administrator's password, and disappears once it is in place.
GlassCard {
    id: card
    visible: !setup.installed
    title: "Audio driver"

    DriverSetup { id: setup }

    RowLayout {
        Layout.fillWidth: true
        Text {
            objectName: "driverMessage"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: setup.message
            font.pixelSize: 12
            color: Theme.secondary
        }
        CapsuleButton {
            objectName: "installButton"
            title: "Install\u2026"
            symbol: "arrow.down.circle"
            isProminent: true
            enabled: !setup.installing
            onClicked: setup.install()
        }
    }
}
