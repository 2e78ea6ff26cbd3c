import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design

// A large on/off tile: the symbol in a circle (filled with the mode colour while on), the title and
// "On" or "Muted". Pressing it emits `activated`; the tile shows the state its host binds back.
AbstractButton {
    id: tile
    property string title
    property string onSymbol
    property string offSymbol
    property bool isOn: false
    property color modeColor: Theme.accent
    signal activated()
    onClicked: tile.activated()

    implicitHeight: 64
    leftPadding: 12; rightPadding: 12
    focusPolicy: Qt.StrongFocus
    FocusRing { radius: 21 }
    Accessible.name: title
    Accessible.description: isOn ? "On" : "Muted"

    background: Glass { radius: 18 }
    contentItem: RowLayout {
        spacing: 10
        Rectangle {
            objectName: "tileCircle"
            Layout.preferredWidth: 38; Layout.preferredHeight: 38
            radius: 19
            antialiasing: true
            color: tile.isOn ? tile.modeColor : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
            Behavior on color { ColorAnimation { duration: 180 } }
            Symbol {
                objectName: "tileSymbol"
                anchors.centerIn: parent
                width: 18; height: 18
                name: tile.isOn ? tile.onSymbol : tile.offSymbol
                color: tile.isOn ? "white" : Theme.primary
            }
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Text { Layout.fillWidth: true; text: tile.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
            Text {
                objectName: "tileState"
                Layout.fillWidth: true
                text: tile.isOn ? "On" : "Muted"
                font.pixelSize: 12
                color: Theme.secondary
            }
        }
    }
}
